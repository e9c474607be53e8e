// The event module: native-to-page events by name.
import { callCommand, registerCallback, unregisterCallback } from './core.js';

// Subscribes `handler` to `event`, whichever window the event was addressed
// to. The handler receives {event, id, payload}. Resolves to a function that
// ends the subscription.
export async function subscribe(event, handler) {
  const id = registerCallback(handler);
  await callCommand('shell:event|listen', { event, target: { kind: 'Any' }, handler: id });
  return async () => {
    unregisterCallback(id);
    await callCommand('shell:event|unlisten', { event, eventId: id });
  };
}
