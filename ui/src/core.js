// The bridge module: the one way a page calls the native side, the text and
// attribute escapes every page uses for native texts, and the module-preload
// fallback for engines without module preloads.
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

// A bridge that throws (or is missing) rejects with the error's text.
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
// as empty. One detached element serves every call: a history refresh
// escapes hundreds of values, and an element for each was most of its cost.
let escapeHolder = null;

export function escapeText(value) {
  escapeHolder ??= document.createElement('div');
  escapeHolder.textContent = typeof value === 'string' ? value : '';
  return escapeHolder.innerHTML;
}

// For a value placed inside a double-quoted attribute: reading markup back
// leaves `"` as it is, so it is replaced here.
export function escapeAttr(value) {
  return escapeText(value).replace(/"/g, '&quot;');
}

// --- Module-preload fallback -------------------------------------------------
// Each page document names its shared modules as <link rel="modulepreload">.
// An engine that does not know module preloads ignores them; fetching them
// here puts them in the HTTP cache before the module graph asks for them.

const PRELOAD = 'link[rel="modulepreload"]';

// The link's cross-origin state: no attribute is "no CORS"; "use-credentials"
// (any case) sends credentials; every other value, the empty one included,
// is "anonymous".
function preloadCredentials(link) {
  const mode = link.getAttribute('crossorigin');
  if (mode === null) return 'same-origin';
  return mode.toLowerCase() === 'use-credentials' ? 'include' : 'omit';
}

// Engines that reflect these attributes give their normalised value; older
// ones only have the attribute.
function reflected(link, property, attribute) {
  const value = link[property];
  if (typeof value === 'string') return value;
  return link.getAttribute(attribute) ?? '';
}

function supportsModulePreload() {
  const list = document.createElement('link').relList;
  return Boolean(list && typeof list.supports === 'function' && list.supports('modulepreload'));
}

function installPreloadFallback() {
  if (supportsModulePreload() || typeof fetch !== 'function') return;
  const fetched = new WeakSet();
  const preload = (link) => {
    if (fetched.has(link) || !link.href) return;
    fetched.add(link);
    // Only a hint: a failed fetch leaves the module graph to load the file.
    fetch(link.href, {
      integrity: reflected(link, 'integrity', 'integrity'),
      referrerPolicy: reflected(link, 'referrerPolicy', 'referrerpolicy'),
      credentials: preloadCredentials(link),
    }).catch(() => {});
  };
  const scan = (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    if (node.matches(PRELOAD)) preload(node);
    for (const link of node.querySelectorAll(PRELOAD)) preload(link);
  };
  for (const link of document.querySelectorAll(PRELOAD)) preload(link);
  new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) scan(node);
  }).observe(document, { childList: true, subtree: true });
}

installPreloadFallback();
