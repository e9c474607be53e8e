// A stand-in for the shell's injected bridge: records every call, answers
// from per-command handlers (a value, a function of the arguments, or a
// rejection), can hold calls open, and emits events to subscribed handlers.
export function installBridge() {
  const handlers = new Map(); // command -> (args) => value | Promise
  const held = new Set(); // commands whose calls stay pending
  const callbacks = new Map();
  const listeners = []; // {event, id}
  let nextId = 1;

  const bridge = {
    calls: [], // {cmd, args}
    pending: [], // {cmd, args, resolve, reject}
    answer(cmd, value) {
      handlers.set(cmd, typeof value === 'function' ? value : () => value);
      held.delete(cmd);
    },
    reject(cmd, text) {
      handlers.set(cmd, () => Promise.reject(text));
      held.delete(cmd);
    },
    hold(cmd) {
      held.add(cmd);
    },
    callsOf(cmd) {
      return bridge.calls.filter((c) => c.cmd === cmd);
    },
    // Delivers an event the way the shell does: to every handler subscribed
    // to that name.
    emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) {
        const fn = callbacks.get(l.id);
        if (fn) fn({ event, id: l.id, payload });
      }
    },
    listeners,
  };

  const shell = {
    invoke(cmd, args = {}) {
      const copy = structuredClone(args);
      bridge.calls.push({ cmd, args: copy });
      if (cmd === 'shell:event|listen') {
        const listen = () => {
          listeners.push({ event: copy.event, id: copy.handler });
          return null;
        };
        // A subscription succeeds unless the test answers or rejects it;
        // only a fulfilled one is listed.
        const h = handlers.get(cmd);
        if (!h) return Promise.resolve(listen());
        try {
          return Promise.resolve(h(copy)).then(listen);
        } catch (err) {
          return Promise.reject(String(err));
        }
      }
      if (held.has(cmd)) {
        return new Promise((resolve, reject) => bridge.pending.push({ cmd, args: copy, resolve, reject }));
      }
      const h = handlers.get(cmd);
      if (!h) return Promise.reject(`unknown command \`${cmd}\``);
      try {
        return Promise.resolve(h(copy));
      } catch (err) {
        return Promise.reject(String(err));
      }
    },
    transformCallback(fn, once = false) {
      const id = nextId++;
      callbacks.set(id, once ? (e) => { callbacks.delete(id); fn(e); } : fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  window.__TELLANVOSS__ = shell;
  return bridge;
}

// Lets queued promise callbacks run.
export async function flush(times = 5) {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
