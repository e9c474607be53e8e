/*
 * Holds the JavaScript that gives a page its bridge: one script for document start and one short
 * function body for each event sent later. Calls go out through the message handler and settle a
 * promise. Events come in by callback id, looked up in a map that lives in the document, so a new
 * document starts with no callbacks. The script does nothing where the handler is missing or the
 * bridge is already defined.
 */
#include "shell/bridge_script.h"

namespace tv::shell {

// Calls travel as one JSON text {cmd, args}; results come back as JSON text
// and are parsed here, so objects keep their key order; errors come back as
// the error text, and every rejection is that text as a string.
const std::string_view kBridgeScript = R"js((() => {
  'use strict';
  if (window.__TELLANVOSS__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tellanvoss;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  let nextId = 1;

  const errorText = (err) => {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  };

  function invoke(cmd, args = {}, options) {
    void options;
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(errorText(err));
    }
    let sent;
    try {
      sent = post(message);
    } catch (err) {
      return Promise.reject(errorText(err));
    }
    return Promise.resolve(sent).then(
      (text) => {
        try {
          return JSON.parse(text);
        } catch (err) {
          throw errorText(err);
        }
      },
      (err) => {
        throw errorText(err);
      },
    );
  }

  function transformCallback(fn, once = false) {
    const id = nextId++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function deliver(event, ids, payloadText) {
    for (const id of ids) {
      const entry = callbacks.get(id);
      if (!entry || typeof entry.fn !== 'function') continue;
      if (entry.once) callbacks.delete(id);
      try {
        entry.fn({ event, id, payload: JSON.parse(payloadText) });
      } catch (err) {
        console.error(err);
      }
    }
  }

  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, '__TELLANVOSS__',
    fixed(Object.freeze({ invoke, transformCallback, unregisterCallback })));
  Object.defineProperty(window, '__TELLANVOSS_DELIVER__', fixed(deliver));
})();
)js";

// Only the id list is parsed here. The payload goes on as text and is parsed again for each
// callback, so one callback changing its object does not affect the next. A document without the
// entry point drops the event.
const std::string_view kDeliverEventBody =
    "const deliver = window.__TELLANVOSS_DELIVER__;\n"
    "if (typeof deliver === 'function') deliver(event, JSON.parse(handlers), payload);\n";

}  // namespace tv::shell
