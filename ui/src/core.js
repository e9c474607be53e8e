// The bridge module: the one way a page calls the native side, plus the text
// and attribute escapes every page uses for native texts.
//
// The shell injects `window.__TELLANVOSS__` into every page before any page
// script runs:
//   invoke(command, args, options) -> Promise: fulfilled with the command's
//     JSON result (already parsed), rejected with the error text (a string);
//   transformCallback(fn, once) -> number: the id the shell calls fn by;
//   unregisterCallback(id): forgets it.

function shell() {
  const bridge = window.__TELLANVOSS__;
  if (!bridge) throw new Error('the native bridge is missing');
  return bridge;
}

export function callCommand(cmd, args = {}, options) {
  try {
    return shell().invoke(cmd, args, options);
  } catch (err) {
    return Promise.reject(String(err && err.message ? err.message : err));
  }
}

export function registerCallback(fn, once = false) {
  return shell().transformCallback(fn, once);
}

export function unregisterCallback(id) {
  shell().unregisterCallback(id);
}

// "&", "<", ">" and the no-break space become character references. A value
// that is not a string (missing, null, a number where a text belongs) reads
// as empty.
export function escapeText(value) {
  const holder = document.createElement('div');
  holder.textContent = typeof value === 'string' ? value : '';
  return holder.innerHTML;
}

// For a value placed inside a double-quoted attribute.
export function escapeAttr(value) {
  return escapeText(value).replace(/"/g, '&quot;');
}
