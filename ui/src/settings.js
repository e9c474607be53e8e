// The settings page: five of the eight settings, the login autostart, the
// speech-engine setup and the session facts.
import { callCommand, escapeAttr, escapeText } from './core.js';
import { subscribe } from './event.js';

// The native defaults, in the native key order.
const fallbackSettings = Object.freeze({
  shortcut: '<Control>space',
  autoPaste: true,
  pasteCombo: 'ctrl-v',
  restoreClipboard: true,
  widgetCorner: 'bottom-right',
  widgetMargin: 24,
  model: 'small.en',
  port: 7423,
});

function fallbackStatus() {
  return {
    phase: 'unknown',
    engine: { python: null, model: 'small.en', modelReady: false },
    setup: { running: false, step: '', error: null },
    wayland: false,
    port: 7423,
  };
}

const MISSING_SETTINGS_BANNER =
  'Could not read your settings. Showing defaults — saving will overwrite them.';

const PASTE_COMBOS = [
  ['ctrl-v', 'Ctrl+V (normal apps)'],
  ['ctrl-shift-v', 'Ctrl+Shift+V (terminals)'],
];
const CORNERS = ['bottom-right', 'bottom-left', 'top-right', 'top-left'].map((c) => [c, c.replace('-', ' ')]);

const SETUP_RUNNING_HINT = [
  'A one-time download of about 600 MB: a private Python,',
  'the speech libraries and the model. You can leave this window; it carries',
  'on in the background.',
].join(' ');

let currentStatus = fallbackStatus();
// The settings of the last full drawing, or the record saved since; Save
// builds its record from them.
let drawnSettings = fallbackSettings;
// Only the latest load may draw.
let loadSerial = 0;
// The one set_settings call in flight (a promise that never rejects), and a
// count of every save begun, so that a load can tell that one ran while it
// fetched.
let pendingSave = null;
let savesBegun = 0;

const byId = (id) => document.getElementById(id);

function isText(value) {
  return typeof value === 'string' && value !== '';
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  try {
    return String(err);
  } catch {
    return 'unknown error';
  }
}

// Every action reports here; the last one wins. Set as text, never as markup.
function setNote(text, kind) {
  const note = byId('note');
  if (!note) return;
  note.textContent = text;
  note.className = kind;
}

// The option a choice list shows for a value: its own, or the first.
function shownOption(options, value) {
  return options.some(([v]) => v === value) ? value : options[0][0];
}

function renderOptions(options, selected) {
  return options
    .map(([value, label]) => {
      const mark = value === selected ? ' selected' : '';
      return `<option value="${value}"${mark}>${label}</option>`;
    })
    .join('');
}

// A row's label names its control; the setup row's does not, so that a
// click on its text starts nothing.
function row(control, label, hint) {
  const hintMarkup = hint ? `<span class="hint">${hint}</span>` : '';
  const caption = control.labelled === false
    ? `<div>${label}${hintMarkup}</div>`
    : `<label for="${control.id}">${label}${hintMarkup}</label>`;
  return `<div class="row">${caption}${control.markup}</div>`;
}

function checkbox(id, on) {
  return { id, markup: `<input type="checkbox" id="${id}"${on === true ? ' checked' : ''}>` };
}

// The engine panel's content: the status box, then the setup row when the
// engine is not ready.
function renderEnginePanel(status) {
  const engine = status.engine || {};
  const setup = status.setup || {};
  const ready = isText(engine.python) && engine.modelReady === true;
  let label = 'Speech engine:';
  let text;
  let hint;
  let button = null;
  if (setup.running === true) {
    text = ` setting up — ${escapeText(setup.step)}`;
    hint = SETUP_RUNNING_HINT;
  } else if (ready) {
    label = 'Engine:';
    text = ` faster-whisper (${escapeText(engine.model)}) — ready, and offline from here on`;
    hint = escapeText(engine.python);
  } else if (isText(setup.error)) {
    text = ' ⚠ not ready';
    hint = `Setup did not finish: ${escapeText(setup.error)}`;
    button = 'Retry setup';
  } else if (isText(engine.python)) {
    text = ' ⚠ not ready';
    hint = `The '${escapeText(engine.model)}' model has not been downloaded yet.`;
    button = 'Set up now';
  } else {
    text = ' ⚠ not ready';
    hint = 'The speech engine is not installed yet — nothing can be transcribed until it is.';
    button = 'Set up now';
  }
  const box = `<div class="status"><div><b>${label}</b>${text}</div><div class="hint">${hint}</div></div>`;
  if (!button) return box;
  return (
    box +
    row(
      { id: 'setup', labelled: false, markup: `<button id="setup" class="save">${button}</button>` },
      'Set up the speech engine',
      'downloads Python, the libraries and the model — no other software needed',
    )
  );
}

function renderSession(status) {
  const session =
    status.wayland === true
      ? 'Wayland (hotkey via GNOME keybinding, paste via desktop portal)'
      : 'X11/Windows (native hotkey)';
  const port = Number.isInteger(status.port) ? String(status.port) : escapeText(status.port);
  return (
    '<div class="status">' +
    `<div><b>Session:</b> ${session}</div>` +
    `<div><b>Control endpoint:</b> http://127.0.0.1:${port}/toggle</div>` +
    '</div>'
  );
}

function renderSettingsPage(settings, status, autostart, banner) {
  const shortcut = {
    id: 'shortcut',
    markup: `<input type="text" id="shortcut" value="${escapeAttr(settings.shortcut)}" spellcheck="false">`,
  };
  const pasteCombo = {
    id: 'pasteCombo',
    markup: `<select id="pasteCombo">${renderOptions(PASTE_COMBOS, settings.pasteCombo)}</select>`,
  };
  const widgetCorner = {
    id: 'widgetCorner',
    markup: `<select id="widgetCorner">${renderOptions(CORNERS, settings.widgetCorner)}</select>`,
  };
  const saveDisabled = pendingSave ? ' disabled' : '';
  return [
    '<h1>Tellanvoss</h1>',
    '<p class="tagline">Hotkey → speak → hotkey. The words land wherever your cursor is.</p>',
    banner ? `<div class="banner-warn">${escapeText(banner)}</div>` : '',
    row(shortcut, 'Global shortcut', 'GNOME notation, e.g. &lt;Control&gt;space — applies instantly'),
    row(checkbox('autoPaste', settings.autoPaste), 'Paste automatically', 'off = transcript only lands on the clipboard'),
    row(pasteCombo, 'Paste keystroke', 'terminals need Ctrl+Shift+V; everything else Ctrl+V'),
    row(
      checkbox('restoreClipboard', settings.restoreClipboard),
      'Restore clipboard after paste',
      'puts whatever you had copied back afterwards',
    ),
    row(checkbox('autostart', autostart), 'Start with the computer', 'runs in the background from login, hotkey ready'),
    row(widgetCorner, 'Widget position', ''),
    '<div class="actions">' +
      `<button id="save" class="save"${saveDisabled}>Save</button>` +
      '<button id="history" class="save">History</button>' +
      '<span id="note"></span>' +
      '</div>',
    `<div id="engine-panel">${renderEnginePanel(status)}</div>`,
    renderSession(status),
  ].join('');
}

function draw(settings, status, autostart, banner) {
  const root = byId('root');
  root.innerHTML = renderSettingsPage(settings, status, autostart, banner);
  drawnSettings = settings;
  byId('save').addEventListener('click', onSave);
  byId('history').addEventListener('click', () => {
    callCommand('open_history').catch(() => {});
  });
  const box = byId('autostart');
  box.addEventListener('change', () => onAutostartChange(box));
  attachSetupButton();
}

function drawEnginePanel() {
  const panel = byId('engine-panel');
  if (!panel) return;
  panel.innerHTML = renderEnginePanel(currentStatus);
  attachSetupButton();
}

function attachSetupButton() {
  const button = byId('setup');
  if (button) button.addEventListener('click', () => onSetupClick(button));
}

// The record Save sends: the drawn one with the five keys the page edits
// taken from its controls (a blank shortcut field keeps the drawn shortcut).
function formSettings() {
  return {
    ...drawnSettings,
    shortcut: byId('shortcut').value.trim() || drawnSettings.shortcut,
    autoPaste: byId('autoPaste').checked,
    pasteCombo: byId('pasteCombo').value,
    restoreClipboard: byId('restoreClipboard').checked,
    widgetCorner: byId('widgetCorner').value,
  };
}

// The keys whose controls the user has changed from what the drawn record
// shows in them, with the changed values.
function unsavedEdits() {
  if (!byId('shortcut')) return {};
  const form = formSettings();
  const shown = {
    shortcut: drawnSettings.shortcut,
    autoPaste: drawnSettings.autoPaste === true,
    pasteCombo: shownOption(PASTE_COMBOS, drawnSettings.pasteCombo),
    restoreClipboard: drawnSettings.restoreClipboard === true,
    widgetCorner: shownOption(CORNERS, drawnSettings.widgetCorner),
  };
  return Object.fromEntries(Object.keys(shown).filter((k) => form[k] !== shown[k]).map((k) => [k, form[k]]));
}

function putEdits(edits) {
  for (const [key, value] of Object.entries(edits)) {
    const control = byId(key);
    if (typeof value === 'boolean') control.checked = value;
    else control.value = value;
  }
}

const settled = (promise, fallback) => promise.then((v) => v, () => fallback);

// With keepEdits, what the user changed and has not saved is put back into
// the new drawing.
async function loadSettingsPage({ keepEdits = false } = {}) {
  const serial = ++loadSerial;
  for (;;) {
    // A reload never reads the settings while a save is still on its way.
    while (pendingSave) await pendingSave;
    if (serial !== loadSerial) return;
    const savesBefore = savesBegun;
    const [settings, status, autostart] = await Promise.all([
      settled(callCommand('get_settings'), null),
      settled(callCommand('get_status'), null),
      settled(callCommand('get_autostart'), false),
    ]);
    if (serial !== loadSerial) return;
    // A save begun meanwhile may have changed what was just read.
    if (savesBegun !== savesBefore) continue;
    currentStatus = status || fallbackStatus();
    const edits = keepEdits ? unsavedEdits() : {};
    try {
      draw(settings || fallbackSettings, currentStatus, autostart === true, settings ? '' : MISSING_SETTINGS_BANNER);
    } catch (err) {
      currentStatus = fallbackStatus();
      draw(fallbackSettings, currentStatus, false, errorText(err));
    }
    putEdits(edits);
    return;
  }
}

async function onAutostartChange(box) {
  const enabled = box.checked;
  try {
    const state = await callCommand('set_autostart', { enabled });
    box.checked = state === true;
    setNote(state === true ? 'will start with the computer' : 'will not start automatically', 'ok');
  } catch (err) {
    // Back to what this call tried to change, whatever other clicks did since.
    box.checked = !enabled;
    setNote(errorText(err), 'warn');
  }
}

async function onSetupClick(button) {
  button.disabled = true;
  button.textContent = 'Starting…';
  const again = () => {
    button.disabled = false;
    button.textContent = 'Set up now';
  };
  try {
    const reply = await callCommand('setup_stt');
    if (reply && reply.started === true) {
      setNote('setting up…', 'ok');
    } else {
      setNote(reply && isText(reply.note) ? reply.note : 'could not start', 'warn');
      again();
    }
  } catch (err) {
    setNote(errorText(err), 'warn');
    again();
  }
}

function onSave() {
  if (pendingSave) return;
  savesBegun++;
  pendingSave = save().finally(() => {
    pendingSave = null;
  });
}

// The answer may come after the page was redrawn: every element is looked up
// when it is needed.
async function save() {
  const button = byId('save');
  if (button) button.disabled = true;
  try {
    const typed = byId('shortcut').value.trim();
    const newSettings = formSettings();
    const reply = (await callCommand('set_settings', { newSettings })) || {};
    // Saved: the next save builds on this record, with the shortcut in force.
    if (reply.ok === true) {
      drawnSettings = { ...newSettings, shortcut: isText(reply.shortcut) ? reply.shortcut : newSettings.shortcut };
    }
    // The field shows the shortcut in force, also after a blank field.
    if (isText(reply.shortcut) && reply.shortcut !== typed) {
      const field = byId('shortcut');
      if (field) field.value = reply.shortcut;
    }
    const note = isText(reply.hotkeyNote) ? reply.hotkeyNote : '';
    if (reply.ok === true && reply.hotkeyOk === true) setNote('saved ✓', 'ok');
    else if (reply.ok === true) setNote(note, 'warn');
    else setNote(note || 'nothing was saved', 'warn');
  } catch (err) {
    setNote(errorText(err), 'warn');
  } finally {
    const again = byId('save');
    if (again) again.disabled = false;
  }
}

async function onSetupEvent(event) {
  const payload = (event && event.payload) || {};
  currentStatus = { ...currentStatus, setup: payload };
  const ended = payload.running !== true;
  if (ended) {
    const status = await settled(callCommand('get_status'), null);
    if (status && typeof status === 'object') currentStatus = status;
  }
  drawEnginePanel();
  // Also when the first drawing is still to come: the load in flight may have
  // read the status before the job ended.
  if (ended) loadSettingsPage();
}

// The page is drawn while its window is hidden, and stays while the window
// is hidden again; settings.json may be edited meanwhile. So each showing
// reads the settings again, unless a save is on its way. Minimising hides
// the window too: edits not saved yet are kept.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && !pendingSave) loadSettingsPage({ keepEdits: true });
});

subscribe('tv-setup', onSetupEvent).catch(() => {});
loadSettingsPage();
