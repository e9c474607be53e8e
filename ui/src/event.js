// The event module: native-to-page events by name.
import { callCommand, registerCallback, unregisterCallback } from './core.js';

// Subscribes `handler` to `event`, whichever window the event was addressed
// to. The handler receives {event, id, payload}. Resolves to a function that
// ends the subscription; rejects with the shell's error text when the
// subscription is refused, and then the handler is forgotten again.
export async function subscribe(event, handler) {
  const id = registerCallback(handler);
  try {
    await callCommand('shell:event|listen', { event, target: { kind: 'Any' }, handler: id });
  } catch (err) {
    unregisterCallback(id);
    throw err;
  }
  return async () => {
    unregisterCallback(id);
    await callCommand('shell:event|unlisten', { event, eventId: id });
  };
}
