import { describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from './bridge.js';

const DEFAULTS = {
  shortcut: '<Control>space',
  autoPaste: true,
  pasteCombo: 'ctrl-v',
  restoreClipboard: true,
  widgetCorner: 'bottom-right',
  widgetMargin: 24,
  model: 'small.en',
  port: 7423,
};

// Differs from the defaults in every key, so that a fallback shows.
const CUSTOM = {
  shortcut: '<Super>d',
  autoPaste: false,
  pasteCombo: 'ctrl-shift-v',
  restoreClipboard: false,
  widgetCorner: 'top-left',
  widgetMargin: -5,
  model: 'base.en',
  port: 9001,
};

function status({ python = '/home/u/.local/share/tellanvoss/venv/bin/python', model = 'small.en', modelReady = true, setup = {}, wayland = false, port = 7423 } = {}) {
  return {
    engine: { model, modelReady, python },
    last: null,
    phase: 'idle',
    port,
    setup: { error: null, running: false, step: '', ...setup },
    wayland,
  };
}

const READY = status();
const NOT_INSTALLED = status({ python: null, modelReady: false });

class Rejection {
  constructor(text) {
    this.text = text;
  }
}
const fails = (text) => new Rejection(text);

let bridge;

// Every test imports a fresh copy of the page into the same document: what
// an earlier copy listens to on the document is taken off first.
const documentListeners = [];
const listenOnDocument = document.addEventListener.bind(document);
document.addEventListener = (type, fn, options) => {
  documentListeners.push([type, fn, options]);
  listenOnDocument(type, fn, options);
};

function setAnswer(cmd, value) {
  if (value instanceof Rejection) bridge.reject(cmd, value.text);
  else bridge.answer(cmd, value);
}

async function settle() {
  await flush(30);
}

// Starts a fresh copy of the page against a fresh stand-in bridge.
async function openPage({ settings = DEFAULTS, statusReply = READY, autostart = false, hold = [] } = {}) {
  for (const [type, fn, options] of documentListeners.splice(0)) document.removeEventListener(type, fn, options);
  delete document.visibilityState;
  document.body.innerHTML = '<div id="root"></div>';
  bridge = installBridge();
  setAnswer('get_settings', settings);
  setAnswer('get_status', statusReply);
  setAnswer('get_autostart', autostart);
  bridge.answer('open_history', null);
  for (const cmd of hold) bridge.hold(cmd);
  vi.resetModules();
  await import('../src/settings.js');
  await settle();
}

const $ = (selector) => document.querySelector(selector);
const text = (selector) => $(selector).textContent;
const loadCalls = () => bridge.callsOf('get_settings').length;

// Removes and gives the oldest pending call of a command.
function takePending(cmd) {
  const i = bridge.pending.findIndex((p) => p.cmd === cmd);
  expect(i).toBeGreaterThanOrEqual(0);
  return bridge.pending.splice(i, 1)[0];
}

function panelLines() {
  const box = $('#engine-panel .status');
  return [box.children[0].textContent, box.children[1].textContent];
}

function shownValues() {
  return {
    shortcut: $('#shortcut').value,
    autoPaste: $('#autoPaste').checked,
    pasteCombo: $('#pasteCombo').value,
    restoreClipboard: $('#restoreClipboard').checked,
    widgetCorner: $('#widgetCorner').value,
    autostart: $('#autostart').checked,
  };
}

function change(selector, value) {
  const el = $(selector);
  if (el.type === 'checkbox') el.checked = value;
  else el.value = value;
  el.dispatchEvent(new Event('change', { bubbles: true }));
}

async function clickSave() {
  $('#save').click();
  await settle();
}

// The window is shown ('visible') or hidden, minimised included ('hidden').
async function setVisibility(state) {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
  await settle();
}

const CUSTOM_SHOWN = {
  shortcut: '<Super>d',
  autoPaste: false,
  pasteCombo: 'ctrl-shift-v',
  restoreClipboard: false,
  widgetCorner: 'top-left',
  autostart: true,
};
const DEFAULTS_SHOWN = {
  shortcut: '<Control>space',
  autoPaste: true,
  pasteCombo: 'ctrl-v',
  restoreClipboard: true,
  widgetCorner: 'bottom-right',
};
const BANNER = 'Could not read your settings. Showing defaults — saving will overwrite them.';

describe('loading', () => {
  it('subscribes to tv-setup, then asks for settings, status and autostart at once', async () => {
    await openPage({ hold: ['get_settings', 'get_status', 'get_autostart'] });
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'shell:event|listen',
      'get_settings',
      'get_status',
      'get_autostart',
    ]);
    expect(bridge.calls[0].args).toMatchObject({ event: 'tv-setup', target: { kind: 'Any' } });
    for (const c of bridge.calls.slice(1)) expect(c.args).toEqual({});
    expect($('#root').innerHTML).toBe('');

    takePending('get_settings').resolve(CUSTOM);
    takePending('get_status').resolve(READY);
    await settle();
    expect($('#root').innerHTML).toBe(''); // all three are awaited
    takePending('get_autostart').resolve(true);
    await settle();
    expect(shownValues()).toEqual(CUSTOM_SHOWN);
  });

  const wayland9000 = status({ wayland: true, port: 9000 });
  it.each([
    ['get_settings', { ...DEFAULTS_SHOWN, autostart: true }, true, 'Wayland'],
    ['get_status', CUSTOM_SHOWN, false, 'X11'],
    ['get_autostart', { ...CUSTOM_SHOWN, autostart: false }, false, 'Wayland'],
    ['all three', { ...DEFAULTS_SHOWN, autostart: false }, true, 'X11'],
  ])('a failed %s falls back', async (failing, shown, banner, session) => {
    const fail = (cmd) => failing === cmd || failing === 'all three';
    await openPage({
      settings: fail('get_settings') ? fails('read failed') : CUSTOM,
      statusReply: fail('get_status') ? fails('no status') : wayland9000,
      autostart: fail('get_autostart') ? fails('no autostart') : true,
    });
    expect(shownValues()).toEqual(shown);
    expect($('.banner-warn')?.textContent ?? null).toBe(banner ? BANNER : null);
    const sessionBox = document.querySelectorAll('.status')[1];
    if (session === 'X11') {
      // fallbackStatus: nothing installed, X11, port 7423
      expect(panelLines()).toEqual([
        'Speech engine: ⚠ not ready',
        'The speech engine is not installed yet — nothing can be transcribed until it is.',
      ]);
      expect(text('#setup')).toBe('Set up now');
      expect(sessionBox.children[0].textContent).toBe('Session: X11/Windows (native hotkey)');
      expect(sessionBox.children[1].textContent).toBe('Control endpoint: http://127.0.0.1:7423/toggle');
    } else {
      expect(panelLines()[0]).toBe('Engine: faster-whisper (small.en) — ready, and offline from here on');
      expect(sessionBox.children[1].textContent).toBe('Control endpoint: http://127.0.0.1:9000/toggle');
    }
  });

  it('a drawing that fails shows the fallback page with the error as text', async () => {
    const broken = {
      ...CUSTOM,
      get shortcut() {
        throw new Error("bad <b>value</b> & 'more'");
      },
    };
    await openPage({ settings: broken, statusReply: status({ wayland: true }), autostart: true });
    expect(text('.banner-warn')).toBe("bad <b>value</b> & 'more'");
    expect($('.banner-warn b')).toBeNull();
    expect(shownValues()).toEqual({ ...DEFAULTS_SHOWN, autostart: false });
    expect(panelLines()[1]).toBe(
      'The speech engine is not installed yet — nothing can be transcribed until it is.',
    );
    expect(text('.status:last-child')).toContain('X11/Windows (native hotkey)');
    // Save builds on the settings actually drawn
    bridge.hold('set_settings');
    await clickSave();
    const sent = bridge.callsOf('set_settings')[0].args.newSettings;
    expect(sent).toEqual(DEFAULTS);
    expect(Object.keys(sent)).toEqual(Object.keys(DEFAULTS));
  });
});

describe('layout', () => {
  it('shows every fixed text, in order', async () => {
    await openPage();
    expect(text('h1')).toBe('Tellanvoss');
    expect(text('.tagline')).toBe('Hotkey → speak → hotkey. The words land wherever your cursor is.');
    expect($('.banner-warn')).toBeNull();
    const rows = [...document.querySelectorAll('#root > .row')].map((r) => [
      r.querySelector('label').firstChild.textContent,
      r.querySelector('.hint')?.textContent ?? null,
      r.querySelector('input, select').id,
      r.querySelector('input, select').type,
    ]);
    expect(rows).toEqual([
      ['Global shortcut', 'GNOME notation, e.g. <Control>space — applies instantly', 'shortcut', 'text'],
      ['Paste automatically', 'off = transcript only lands on the clipboard', 'autoPaste', 'checkbox'],
      ['Paste keystroke', 'terminals need Ctrl+Shift+V; everything else Ctrl+V', 'pasteCombo', 'select-one'],
      ['Restore clipboard after paste', 'puts whatever you had copied back afterwards', 'restoreClipboard', 'checkbox'],
      ['Start with the computer', 'runs in the background from login, hotkey ready', 'autostart', 'checkbox'],
      ['Widget position', null, 'widgetCorner', 'select-one'],
    ]);
    const options = (id) => [...$(id).options].map((o) => [o.value, o.textContent]);
    expect(options('#pasteCombo')).toEqual([
      ['ctrl-v', 'Ctrl+V (normal apps)'],
      ['ctrl-shift-v', 'Ctrl+Shift+V (terminals)'],
    ]);
    expect(options('#widgetCorner')).toEqual([
      ['bottom-right', 'bottom right'],
      ['bottom-left', 'bottom left'],
      ['top-right', 'top right'],
      ['top-left', 'top left'],
    ]);
    const actions = [...$('.actions').children].map((e) => [e.tagName, e.id, e.className, e.textContent]);
    expect(actions).toEqual([
      ['BUTTON', 'save', 'save', 'Save'],
      ['BUTTON', 'history', 'save', 'History'],
      ['SPAN', 'note', '', ''],
    ]);
    // heading, tagline, six rows, actions, engine panel, session box
    expect([...$('#root').children].map((e) => e.id || e.className)).toEqual([
      '', 'tagline', 'row', 'row', 'row', 'row', 'row', 'row', 'actions', 'engine-panel', 'status',
    ]);
  });

  it('native texts show as their own characters', async () => {
    const odd = 'a"b&<c>\u00a0d';
    await openPage({
      settings: { ...DEFAULTS, shortcut: odd },
      statusReply: status({ python: '/opt/<py>&"x"/python', model: '<i>m</i>&n' }),
    });
    expect($('#shortcut').value).toBe(odd);
    expect(panelLines()).toEqual([
      'Engine: faster-whisper (<i>m</i>&n) — ready, and offline from here on',
      '/opt/<py>&"x"/python',
    ]);
    expect(document.querySelectorAll('i, py')).toHaveLength(0);
    bridge.hold('set_settings');
    await clickSave();
    expect(bridge.callsOf('set_settings')[0].args.newSettings.shortcut).toBe(odd);
  });

  it.each([
    [true, 7423, 'Session: Wayland (hotkey via GNOME keybinding, paste via desktop portal)', 'Control endpoint: http://127.0.0.1:7423/toggle'],
    [false, 65535, 'Session: X11/Windows (native hotkey)', 'Control endpoint: http://127.0.0.1:65535/toggle'],
  ])('session box: wayland %s, port %i', async (wayland, port, first, second) => {
    await openPage({ statusReply: status({ wayland, port }) });
    const box = $('#root > .status');
    expect([...box.children].map((c) => c.textContent)).toEqual([first, second]);
    expect([...box.querySelectorAll('b')].map((b) => b.textContent)).toEqual(['Session:', 'Control endpoint:']);
  });

  it('a pasteCombo or corner it does not know shows the first option, and a save sends it', async () => {
    await openPage({ settings: { ...DEFAULTS, pasteCombo: 'ctrl-alt-v', widgetCorner: 'middle' } });
    expect($('#pasteCombo').selectedOptions[0].textContent).toBe('Ctrl+V (normal apps)');
    expect($('#widgetCorner').selectedOptions[0].textContent).toBe('bottom right');
    bridge.hold('set_settings');
    await clickSave();
    expect(bridge.callsOf('set_settings')[0].args.newSettings).toMatchObject({
      pasteCombo: 'ctrl-v',
      widgetCorner: 'bottom-right',
    });
  });
});

describe('engine panel', () => {
  const python = '/home/u/.local/share/tellanvoss/venv/bin/python';
  const runningHint =
    'A one-time download of about 600 MB: a private Python, the speech libraries and the model. ' +
    'You can leave this window; it carries on in the background.';
  it.each([
    [
      'running (before ready)',
      status({ setup: { running: true, step: "downloading the '<b>' model" } }),
      "Speech engine: setting up — downloading the '<b>' model",
      runningHint,
      null,
    ],
    ['ready', READY, 'Engine: faster-whisper (small.en) — ready, and offline from here on', python, null],
    [
      'failed (before an interpreter found)',
      status({ modelReady: false, setup: { error: 'uv: <exit 1> & more', step: 'failed' } }),
      'Speech engine: ⚠ not ready',
      'Setup did not finish: uv: <exit 1> & more',
      'Retry setup',
    ],
    [
      'interpreter only',
      status({ model: 'medium.en', modelReady: false }),
      'Speech engine: ⚠ not ready',
      "The 'medium.en' model has not been downloaded yet.",
      'Set up now',
    ],
    [
      'model but an empty interpreter path',
      status({ python: '', modelReady: true }),
      'Speech engine: ⚠ not ready',
      'The speech engine is not installed yet — nothing can be transcribed until it is.',
      'Set up now',
    ],
    ['nothing', NOT_INSTALLED, 'Speech engine: ⚠ not ready', 'The speech engine is not installed yet — nothing can be transcribed until it is.', 'Set up now'],
  ])('%s', async (_, reply, first, hint, button) => {
    await openPage({ statusReply: reply });
    expect(panelLines()).toEqual([first, hint]);
    expect($('#engine-panel .status b').textContent).toBe(first.slice(0, first.indexOf(':') + 1));
    expect($('#engine-panel b ~ *')).toBeNull(); // the step and paths are text
    if (button === null) {
      expect($('#setup')).toBeNull();
      return;
    }
    const setupRow = $('#engine-panel .row');
    expect(setupRow.previousElementSibling.className).toBe('status');
    expect(setupRow.firstElementChild.firstChild.textContent).toBe('Set up the speech engine');
    expect(text('#engine-panel .row .hint')).toBe(
      'downloads Python, the libraries and the model — no other software needed',
    );
    expect(text('#setup')).toBe(button);
    expect($('#setup').className).toBe('save');
    setupRow.firstElementChild.click(); // its caption is not the button's label
    expect(bridge.callsOf('setup_stt')).toHaveLength(0);
  });
});

describe('save', () => {
  it.each([
    ['a padded shortcut is trimmed', '  <Alt>F9 \t', '<Alt>F9'],
    ['an empty field sends the drawn shortcut', '', '<Super>d'],
    ['a blank field sends the drawn shortcut', '   ', '<Super>d'],
  ])('%s; the other edits replace their keys, the three unedited keys pass through', async (_, typed, sent) => {
    await openPage({ settings: CUSTOM });
    change('#shortcut', typed);
    change('#autoPaste', true);
    change('#restoreClipboard', true);
    change('#pasteCombo', 'ctrl-v');
    change('#widgetCorner', 'bottom-left');
    bridge.hold('set_settings');
    await clickSave();
    const [call] = bridge.callsOf('set_settings');
    expect(Object.keys(call.args)).toEqual(['newSettings']);
    expect(call.args.newSettings).toEqual({
      shortcut: sent,
      autoPaste: true,
      pasteCombo: 'ctrl-v',
      restoreClipboard: true,
      widgetCorner: 'bottom-left',
      widgetMargin: -5,
      model: 'base.en',
      port: 9001,
    });
    expect(Object.keys(call.args.newSettings)).toEqual(Object.keys(DEFAULTS));
  });

  const unbalanced = "Unbalanced angle brackets in '<Control'. Modifiers look like <Control><Shift>.";
  it.each([
    ['saved', { hotkeyNote: '', hotkeyOk: true, ok: true, shortcut: '<Alt>F9' }, 'saved ✓', 'ok'],
    [
      'saved, hotkey taken',
      { hotkeyNote: 'Alt+F9 could not be registered — another application already has it. Kept Super+d. (busy)', hotkeyOk: false, ok: true, shortcut: '<Super>d' },
      'Alt+F9 could not be registered — another application already has it. Kept Super+d. (busy)',
      'warn',
    ],
    ['refused', { hotkeyNote: unbalanced, hotkeyOk: false, ok: false, shortcut: '<Super>d' }, unbalanced, 'warn'],
    ['refused without a note', { hotkeyNote: '', hotkeyOk: false, ok: false, shortcut: '<Super>d' }, 'nothing was saved', 'warn'],
    ['refused, note missing', { ok: false }, 'nothing was saved', 'warn'],
    ['rejected', fails('write settings: No space left on device (os error 28)'), 'write settings: No space left on device (os error 28)', 'warn'],
  ])('note: %s', async (_, reply, note, kind) => {
    await openPage({ settings: CUSTOM });
    change('#shortcut', '<Alt>F9');
    setAnswer('set_settings', reply);
    await clickSave();
    expect(text('#note')).toBe(note);
    expect($('#note').className).toBe(kind);
    expect($('#note').children).toHaveLength(0);
    expect($('#save').disabled).toBe(false);
    expect(loadCalls()).toBe(1); // no reload after a save
  });

  it.each([
    ['the native side kept another shortcut', '<Alt>F9', '<Super>d', '<Super>d'],
    ['a blank field shows the shortcut in force', '  ', '<Super>d', '<Super>d'],
    ['an accepted shortcut stays as typed', ' <Alt>F9 ', '<Alt>F9', ' <Alt>F9 '],
    ['an empty answer changes nothing', '<Alt>F9', '', '<Alt>F9'],
  ])('shortcut field after the answer: %s', async (_, typed, answered, shown) => {
    await openPage({ settings: CUSTOM });
    change('#shortcut', typed);
    setAnswer('set_settings', { hotkeyNote: '', hotkeyOk: true, ok: true, shortcut: answered });
    await clickSave();
    expect($('#shortcut').value).toBe(shown);
  });

  const taken = 'Alt+F9 could not be registered — another application already has it. Kept Super+D. (busy)';
  it.each([
    ['saved', { hotkeyNote: '', hotkeyOk: true, ok: true, shortcut: '<Alt>F9' }, '<Alt>F9'],
    ['saved with the previous shortcut kept', { hotkeyNote: taken, hotkeyOk: false, ok: true, shortcut: '<Super>d' }, '<Super>d'],
    ['refused', { hotkeyNote: 'no', hotkeyOk: false, ok: false, shortcut: '<Super>d' }, '<Super>d'],
    ['rejected', fails('write settings.json: denied'), '<Super>d'],
  ])('a second save with a blank field builds on what the first left: %s', async (_, first, second) => {
    await openPage({ settings: CUSTOM });
    change('#shortcut', '<Alt>F9');
    change('#autoPaste', true);
    setAnswer('set_settings', first);
    await clickSave();
    change('#shortcut', '');
    change('#autoPaste', false);
    bridge.answer('set_settings', (args) => ({ hotkeyNote: '', hotkeyOk: true, ok: true, shortcut: args.newSettings.shortcut }));
    await clickSave();
    const sent = bridge.callsOf('set_settings').map((c) => c.args.newSettings);
    expect(sent.map((n) => [n.shortcut, n.autoPaste])).toEqual([['<Alt>F9', true], [second, false]]);
    expect(sent[1]).toEqual({ ...CUSTOM, shortcut: second });
    expect($('#shortcut').value).toBe(second);
    expect(loadCalls()).toBe(1);
  });

  it.each([
    ['an answer', (p) => p.resolve({ hotkeyNote: '', hotkeyOk: true, ok: true, shortcut: '<Super>d' })],
    ['a rejection', (p) => p.reject('write settings: denied')],
  ])('Save is disabled while the call runs and enabled again after %s', async (_, finish) => {
    await openPage({ settings: CUSTOM });
    bridge.hold('set_settings');
    await clickSave();
    expect($('#save').disabled).toBe(true);
    await clickSave(); // a click on the disabled button sends nothing
    expect(bridge.callsOf('set_settings')).toHaveLength(1);
    finish(takePending('set_settings'));
    await settle();
    expect($('#save').disabled).toBe(false);
  });

  it('a throw while building the record leaves Save usable and says why', async () => {
    const settings = {
      ...CUSTOM,
      get model() {
        throw new Error('record <broken>');
      },
    };
    await openPage({ settings });
    bridge.answer('set_settings', { ok: true, hotkeyOk: true, hotkeyNote: '', shortcut: '<Super>d' });
    await clickSave();
    expect(bridge.callsOf('set_settings')).toHaveLength(0);
    expect($('#save').disabled).toBe(false);
    expect(text('#note')).toBe('record <broken>');
    expect($('#note').className).toBe('warn');
  });
});

describe('autostart checkbox', () => {
  it.each([
    [true, true, true, 'will start with the computer'],
    [true, false, false, 'will not start automatically'], // the state read back wins
    [false, false, false, 'will not start automatically'],
  ])('turned %s, answered %s', async (turned, answered, shown, note) => {
    await openPage({ autostart: !turned });
    bridge.answer('set_autostart', answered);
    change('#autostart', turned);
    await settle();
    expect(bridge.callsOf('set_autostart').map((c) => c.args)).toEqual([{ enabled: turned }]);
    expect($('#autostart').checked).toBe(shown);
    expect(text('#note')).toBe(note);
    expect($('#note').className).toBe('ok');
    expect(bridge.callsOf('set_settings')).toHaveLength(0);
  });

  it('a failure puts the checkbox back and shows the error', async () => {
    await openPage({ autostart: false });
    bridge.reject('set_autostart', '/home/u/.config/autostart/tellanvoss.desktop: Is a directory (os error 21)');
    change('#autostart', true);
    await settle();
    expect($('#autostart').checked).toBe(false);
    expect(text('#note')).toBe('/home/u/.config/autostart/tellanvoss.desktop: Is a directory (os error 21)');
    expect($('#note').className).toBe('warn');
  });

  it.each([
    ['first succeeds, second fails', (a) => a.resolve(true), (b) => b.reject('denied'), true, 'denied'],
    ['first fails, second succeeds', (a) => a.reject('denied'), (b) => b.resolve(false), false, 'will not start automatically'],
  ])('two quick toggles: %s', async (_, first, second, shown, note) => {
    await openPage({ autostart: false });
    bridge.hold('set_autostart');
    change('#autostart', true);
    change('#autostart', false);
    expect(bridge.callsOf('set_autostart').map((c) => c.args.enabled)).toEqual([true, false]);
    first(takePending('set_autostart'));
    await settle();
    second(takePending('set_autostart'));
    await settle();
    expect($('#autostart').checked).toBe(shown);
    expect(text('#note')).toBe(note);
  });
});

describe('setup button', () => {
  it.each([
    ['started', { started: true }, 'setting up…', 'ok', true, 'Starting…'],
    ['already running', { note: 'already running', started: false }, 'already running', 'warn', false, 'Set up now'],
    ['lock held', { note: 'another setup is already running', started: false }, 'another setup is already running', 'warn', false, 'Set up now'],
    ['not started, no note', { started: false }, 'could not start', 'warn', false, 'Set up now'],
    ['rejected', fails('unknown command `setup_stt`'), 'unknown command `setup_stt`', 'warn', false, 'Set up now'],
  ])('%s', async (_, reply, note, kind, disabled, label) => {
    await openPage({ statusReply: status({ python: null, modelReady: false, setup: { error: 'boom', step: 'failed' } }) });
    expect(text('#setup')).toBe('Retry setup');
    bridge.hold('setup_stt');
    $('#setup').click();
    expect($('#setup').disabled).toBe(true);
    expect(text('#setup')).toBe('Starting…');
    expect(bridge.callsOf('setup_stt').map((c) => c.args)).toEqual([{}]);
    const call = takePending('setup_stt');
    if (reply instanceof Rejection) call.reject(reply.text);
    else call.resolve(reply);
    await settle();
    expect(text('#note')).toBe(note);
    expect($('#note').className).toBe(kind);
    expect($('#setup').disabled).toBe(disabled);
    expect(text('#setup')).toBe(label);
  });
});

describe('tv-setup', () => {
  it('a step redraws the panel alone', async () => {
    await openPage({ settings: CUSTOM, statusReply: NOT_INSTALLED });
    change('#shortcut', '<Alt>typed');
    setAnswer('set_autostart', true);
    change('#autostart', true);
    await settle();
    bridge.emit('tv-setup', { running: true, step: 'preparing Python 3.12' });
    await settle();
    expect(panelLines()).toEqual([
      'Speech engine: setting up — preparing Python 3.12',
      'A one-time download of about 600 MB: a private Python, the speech libraries and the model. You can leave this window; it carries on in the background.',
    ]);
    expect($('#setup')).toBeNull();
    expect($('#shortcut').value).toBe('<Alt>typed');
    expect(text('#note')).toBe('will start with the computer');
    expect(bridge.calls.filter((c) => c.cmd.startsWith('get_'))).toHaveLength(3);
  });

  it.each([
    [
      'failed',
      { error: 'installing the speech libraries: exit status 1', running: false, step: 'failed' },
      status({ python: null, modelReady: false, setup: { error: 'installing the speech libraries: exit status 1', step: 'failed' } }),
      ['Speech engine: ⚠ not ready', 'Setup did not finish: installing the speech libraries: exit status 1'],
      'Retry setup',
    ],
    [
      'ready',
      { error: null, running: false, step: 'ready' },
      READY,
      ['Engine: faster-whisper (small.en) — ready, and offline from here on', '/home/u/.local/share/tellanvoss/venv/bin/python'],
      null,
    ],
  ])('the end (%s) fetches the status, then reloads the whole page', async (_, payload, after, lines, button) => {
    await openPage({ settings: CUSTOM, statusReply: status({ python: null, modelReady: false, setup: { running: true, step: 'starting' } }) });
    change('#shortcut', '<Alt>typed, not saved');
    bridge.answer('get_status', after);
    bridge.emit('tv-setup', payload);
    await settle();
    expect(bridge.calls.slice(-4).map((c) => c.cmd)).toEqual(['get_status', 'get_settings', 'get_status', 'get_autostart']);
    expect(panelLines()).toEqual(lines);
    expect($('#setup')?.textContent ?? null).toBe(button);
    expect($('#shortcut').value).toBe('<Super>d'); // redrawn whole
  });

  it('a status that cannot be fetched at the end keeps the payload', async () => {
    await openPage({ statusReply: status({ python: null, modelReady: false, setup: { running: true, step: 'starting' } }) });
    bridge.reject('get_status', 'busy');
    bridge.hold('get_settings'); // stop the reload before it draws
    bridge.emit('tv-setup', { error: 'uv: not found', running: false, step: 'failed' });
    await settle();
    expect(panelLines()[1]).toBe('Setup did not finish: uv: not found');
  });

  it('a job that ends while the first load is in flight gets its own load', async () => {
    await openPage({ hold: ['get_settings', 'get_status', 'get_autostart'] });
    const stale = ['get_settings', 'get_status', 'get_autostart'].map(takePending);
    bridge.answer('get_settings', CUSTOM);
    bridge.answer('get_status', READY);
    bridge.answer('get_autostart', true);
    bridge.emit('tv-setup', { error: null, running: false, step: 'ready' });
    await settle();
    expect(panelLines()[0]).toBe('Engine: faster-whisper (small.en) — ready, and offline from here on');
    // the first load's answers, older, arrive last and are dropped
    stale[0].resolve(DEFAULTS);
    stale[1].resolve(NOT_INSTALLED);
    stale[2].resolve(false);
    await settle();
    expect(panelLines()[0]).toBe('Engine: faster-whisper (small.en) — ready, and offline from here on');
    expect(shownValues()).toEqual(CUSTOM_SHOWN);
  });

  it('of two job ends in a row, the later load draws even when answered first', async () => {
    await openPage({ statusReply: NOT_INSTALLED });
    bridge.hold('get_settings');
    bridge.emit('tv-setup', { error: 'first', running: false, step: 'failed' });
    await settle();
    bridge.emit('tv-setup', { error: null, running: false, step: 'ready' });
    await settle();
    const [first, second] = [takePending('get_settings'), takePending('get_settings')];
    bridge.answer('get_status', READY);
    second.resolve(CUSTOM);
    await settle();
    first.resolve(DEFAULTS);
    await settle();
    expect(shownValues().shortcut).toBe('<Super>d');
  });
});

describe('a job that ends while a save is pending', () => {
  it('waits for the save, whose answer reaches the live page', async () => {
    await openPage({ settings: CUSTOM, statusReply: NOT_INSTALLED });
    change('#shortcut', '<Alt>F9');
    bridge.hold('set_settings');
    await clickSave();
    bridge.answer('get_status', READY);
    bridge.emit('tv-setup', { error: null, running: false, step: 'ready' });
    await settle();
    // the panel follows at once; the page is not reloaded under the save
    expect(panelLines()[0]).toContain('ready');
    expect(loadCalls()).toBe(1);
    expect($('#save').disabled).toBe(true);
    expect($('#shortcut').value).toBe('<Alt>F9');

    bridge.answer('get_settings', { ...CUSTOM, shortcut: '<Alt>F9' });
    takePending('set_settings').resolve({ hotkeyNote: '', hotkeyOk: true, ok: true, shortcut: '<Alt>F9' });
    await settle();
    expect(loadCalls()).toBe(2);
    expect($('#save').disabled).toBe(false);
    expect($('#shortcut').value).toBe('<Alt>F9');
    expect(bridge.callsOf('set_settings')).toHaveLength(1);
  });

  it('a save begun while a reload reads has the reload read again', async () => {
    await openPage({ settings: CUSTOM, statusReply: NOT_INSTALLED });
    bridge.hold('get_settings');
    bridge.emit('tv-setup', { error: null, running: false, step: 'ready' });
    await settle();
    change('#shortcut', '<Alt>F9');
    bridge.answer('set_settings', { hotkeyNote: '', hotkeyOk: true, ok: true, shortcut: '<Alt>F9' });
    await clickSave();
    bridge.answer('get_settings', { ...CUSTOM, shortcut: '<Alt>F9' });
    takePending('get_settings').resolve(CUSTOM); // read before the save landed
    await settle();
    expect(loadCalls()).toBe(3);
    expect($('#shortcut').value).toBe('<Alt>F9');
  });
});

describe('showing the window', () => {
  // settings.json as edited by hand while the window was hidden
  const EDITED = { ...CUSTOM, restoreClipboard: true, widgetCorner: 'bottom-left', widgetMargin: 40, model: 'tiny.en', port: 7500 };

  it('reads the settings again, and Save builds on what it read', async () => {
    await openPage({ settings: CUSTOM, statusReply: NOT_INSTALLED });
    setAnswer('get_settings', EDITED);
    setAnswer('get_status', READY);
    await setVisibility('hidden');
    expect(loadCalls()).toBe(1);
    await setVisibility('visible');
    expect(bridge.calls.slice(-3).map((c) => c.cmd)).toEqual(['get_settings', 'get_status', 'get_autostart']);
    expect(shownValues()).toEqual({ ...CUSTOM_SHOWN, restoreClipboard: true, widgetCorner: 'bottom-left', autostart: false });
    expect(panelLines()[0]).toContain('ready');
    bridge.hold('set_settings');
    await clickSave();
    expect(bridge.callsOf('set_settings')[0].args.newSettings).toEqual(EDITED);
  });

  it('keeps what the user changed and has not saved, over what it read', async () => {
    // a paste keystroke the list does not know shows as the first option, unchanged
    await openPage({ settings: { ...CUSTOM, pasteCombo: 'ctrl-alt-v' } });
    change('#shortcut', ' <Alt>F9 ');
    change('#autoPaste', true);
    setAnswer('get_settings', { ...EDITED, pasteCombo: 'ctrl-shift-v' });
    await setVisibility('hidden');
    await setVisibility('visible');
    expect(loadCalls()).toBe(2);
    expect(shownValues()).toEqual({
      shortcut: '<Alt>F9',
      autoPaste: true,
      pasteCombo: 'ctrl-shift-v',
      restoreClipboard: true,
      widgetCorner: 'bottom-left',
      autostart: false,
    });
    bridge.hold('set_settings');
    await clickSave();
    expect(bridge.callsOf('set_settings')[0].args.newSettings).toEqual({
      ...EDITED,
      shortcut: '<Alt>F9',
      autoPaste: true,
      pasteCombo: 'ctrl-shift-v',
    });
  });

  it('does not read while a save is on its way; the answer lands and the next showing reads', async () => {
    await openPage({ settings: CUSTOM });
    change('#shortcut', '<Alt>F9');
    bridge.hold('set_settings');
    await clickSave();
    setAnswer('get_settings', EDITED);
    await setVisibility('hidden');
    await setVisibility('visible');
    expect(loadCalls()).toBe(1);
    takePending('set_settings').resolve({ hotkeyNote: '', hotkeyOk: true, ok: true, shortcut: '<Alt>F9' });
    await settle();
    expect(text('#note')).toBe('saved ✓');
    expect($('#shortcut').value).toBe('<Alt>F9');
    expect(loadCalls()).toBe(1);
    setAnswer('get_settings', { ...EDITED, shortcut: '<Alt>F9' });
    await setVisibility('hidden');
    await setVisibility('visible');
    expect(loadCalls()).toBe(2);
    expect(shownValues().shortcut).toBe('<Alt>F9');
    expect(text('#note')).toBe('');
  });
});

describe('history button', () => {
  it('opens the history window and shows nothing, failing or not', async () => {
    await openPage();
    $('#history').click();
    bridge.reject('open_history', 'no window');
    $('#history').click();
    await settle();
    expect(bridge.callsOf('open_history').map((c) => c.args)).toEqual([{}, {}]);
    expect(text('#note')).toBe('');
  });
});
