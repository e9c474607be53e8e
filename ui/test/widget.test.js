import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from './bridge.js';

const realSetTimeout = globalThis.setTimeout;

// Loads the widget page afresh into an empty document.
async function load({ bridge = installBridge() } = {}) {
  document.body.innerHTML = '<div id="root"></div>';
  vi.resetModules();
  await import('../src/widget.js');
  await flush();
  return bridge;
}

const pill = () => document.getElementById('pill');
const label = () => pill().querySelector('.label');
const sub = () => pill().querySelector('.sub');
// The label holds the main line, a space, then the second line.
const mainLine = () => label().textContent.slice(0, -sub().textContent.length - 1);
const stateClass = () => [...pill().classList].filter((c) => c !== 'pill');
const commandsSent = (bridge) => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith('shell:'));

// Collects rejections nobody handled, once the current task has ended.
function watchUnhandled() {
  const seen = [];
  const record = (reason) => seen.push(reason);
  process.on('unhandledRejection', record);
  return {
    async settle() {
      await flush(20);
      await new Promise((resolve) => realSetTimeout(resolve, 0));
      process.off('unhandledRejection', record);
      return seen;
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  delete window.__TELLANVOSS__;
});

describe('drawing', () => {
  it('shows the resting pill right after load, with both gear buttons', async () => {
    await load();
    const root = document.getElementById('root');
    expect(root.children).toHaveLength(1);
    expect(root.firstElementChild).toBe(pill());
    expect(stateClass()).toEqual(['idle']);
    const [dot, lbl, history, settings] = pill().children;
    expect(pill().children).toHaveLength(4);
    expect(dot.className).toBe('dot');
    expect(dot.childNodes).toHaveLength(0);
    expect(lbl.className).toBe('label');
    expect(lbl.textContent).toBe('Tellanvoss hotkey or click to dictate');
    expect(lbl.lastElementChild).toBe(sub());
    for (const [button, open, title, text] of [
      [history, 'history', 'History — every transcript is kept', '☰'],
      [settings, 'settings', 'Settings', '⚙'],
    ]) {
      expect(button.tagName).toBe('BUTTON');
      expect(button.className).toBe('gear');
      expect(button.dataset.open).toBe(open);
      expect(button.title).toBe(title);
      expect(button.textContent).toBe(text);
    }
  });

  const running = { running: true, step: 'preparing Python 3.12' };
  const failed = { error: 'uv: download failed', running: false, step: 'failed' };
  const ready = { error: null, running: false, step: 'ready' };
  const IDLE = ['idle', 'Tellanvoss', 'hotkey or click to dictate'];
  const RECORDING = ['recording', '0:00', 'recording — hotkey or click to stop'];
  const SETUP_FAILED = ['error', 'Setup failed', 'open ⚙ settings to retry'];

  // [name, setup payload sent while idle (or none), state payload (or none), expected]
  it.each([
    ['nothing received', null, null, IDLE],
    ['idle without setup', null, { phase: 'idle' }, IDLE],
    ['setup running', running, { phase: 'idle' }, ['busy', 'Setting up…', 'preparing Python 3.12 — one time only']],
    ['setup running without a step', { running: true }, { phase: 'idle' }, ['busy', 'Setting up…', ' — one time only']],
    ['setup running with a step that is no text', { running: true, step: 7 }, { phase: 'idle' }, ['busy', 'Setting up…', ' — one time only']],
    ['setup running wins over an error', { ...failed, running: true }, { phase: 'idle' }, ['busy', 'Setting up…', 'failed — one time only']],
    ['setup "running" that is no boolean', { running: 'true', step: 'x' }, { phase: 'idle' }, IDLE],
    ['setup failed', failed, { phase: 'idle' }, SETUP_FAILED],
    ['setup failed with an empty error', { ...failed, error: '' }, { phase: 'idle' }, IDLE],
    ['setup failed with an error that is no text', { ...failed, error: { code: 1 } }, { phase: 'idle' }, IDLE],
    ['setup ended well', ready, { phase: 'idle' }, IDLE],
    ['recording', null, { phase: 'recording' }, RECORDING],
    ['recording during a setup', running, { phase: 'recording' }, RECORDING],
    ['busy', null, { phase: 'busy' }, ['busy', 'Transcribing…', 'the text will be pasted where your cursor is']],
    ['done, pasted', null, { delivered: 'pasted', phase: 'done', seconds: 3, text: 'Hello there.' }, ['done', 'Hello there.', 'pasted ✓ — ☰ for history']],
    ['done, copied', null, { delivered: 'copied', phase: 'done', seconds: 1, text: 'hi' }, ['done', 'hi', 'copied — press Ctrl+V']],
    ['done, nothing heard', null, { delivered: 'nothing', phase: 'done', seconds: 2, text: '' }, ['done', '(no speech)', 'heard nothing']],
    ['done without text or delivered', null, { phase: 'done' }, ['done', '(no speech)', 'heard nothing']],
    ['done with values of the wrong type', null, { delivered: ['pasted'], phase: 'done', text: 42 }, ['done', '(no speech)', 'heard nothing']],
    ['done with a delivered word from the prototype', null, { delivered: 'constructor', phase: 'done', text: 'x' }, ['done', 'x', 'heard nothing']],
    ['error with the recording saved', null, { hasAudio: true, message: 'transcriber: exit status 1', phase: 'error' }, ['error', 'transcriber: exit status 1', 'recording saved — open ☰ history to retry']],
    ['error with nothing recorded', null, { hasAudio: false, message: 'microphone: arecord: audio open error', phase: 'error' }, ['error', 'microphone: arecord: audio open error', 'nothing was recorded']],
    ['error that does not say whether audio was saved', null, { message: 'not recording', phase: 'error' }, ['error', 'not recording', 'nothing was recorded']],
    ['error whose audio flag is no boolean', null, { hasAudio: 'yes', message: 'x', phase: 'error' }, ['error', 'x', 'nothing was recorded']],
    ['error without message', null, { hasAudio: true, phase: 'error' }, ['error', '', 'recording saved — open ☰ history to retry']],
    ['error during a failed setup', failed, { hasAudio: true, message: 'arecord: exit 1', phase: 'error' }, ['error', 'arecord: exit 1', 'recording saved — open ☰ history to retry']],
  ])('%s', async (_name, setupPayload, statePayload, [cls, main, second]) => {
    const bridge = await load();
    if (setupPayload) bridge.emit('tv-setup', setupPayload);
    if (statePayload) bridge.emit('tv-state', statePayload);
    expect(stateClass()).toEqual([cls]);
    expect(mainLine()).toBe(main);
    expect(sub().textContent).toBe(second);
    expect(label().textContent).not.toContain('undefined');
  });

  // Native texts show literally and never become markup.
  it.each([
    ['transcript', 'tv-state', { delivered: 'copied', phase: 'done', text: '<b>bold</b> & co' }, mainLine],
    ['transcript with quotes and no-break space', 'tv-state', { delivered: 'copied', phase: 'done', text: 'say "hi"\u00a0now' }, mainLine],
    ['error message', 'tv-state', { message: '<img src=x onerror="alert(1)">', phase: 'error' }, mainLine],
    ['setup step', 'tv-setup', { running: true, step: '<i>x</i> & "y"\u00a0z' }, () => sub().textContent.replace(' — one time only', '')],
  ])('escapes the %s', async (_name, event, payload, shown) => {
    const bridge = await load();
    bridge.emit(event, payload);
    expect(shown()).toBe(payload.text ?? payload.message ?? payload.step);
    // Nothing but the fixed elements: no <b>, <img> or <i> made it in.
    expect(pill().querySelectorAll('*')).toHaveLength(5);
    expect(label().innerHTML).not.toMatch(/<(b|i|img)\b/);
  });

  it('writes the no-break space and the ampersand as character references', async () => {
    const bridge = await load();
    bridge.emit('tv-state', { delivered: 'copied', phase: 'done', text: 'a\u00a0b & <c>' });
    expect(label().innerHTML.startsWith('a&nbsp;b &amp; &lt;c&gt; <span class="sub">')).toBe(true);
  });

  it.each([
    ['null', null],
    ['a text', 'recording'],
    ['a number', 3],
    ['an array', [{ phase: 'busy' }]],
    ['missing', undefined],
  ])('ignores a payload that is %s', async (_name, payload) => {
    const bridge = await load();
    bridge.emit('tv-setup', { error: 'boom', running: false, step: 'failed' });
    bridge.emit('tv-state', { phase: 'recording' });
    vi.advanceTimersByTime(2000);
    const before = pill();
    bridge.emit('tv-state', payload);
    bridge.emit('tv-setup', payload);
    expect(pill()).toBe(before);
    vi.advanceTimersByTime(1000);
    expect(mainLine()).toBe('0:03'); // the clock runs on
    bridge.emit('tv-state', { phase: 'idle' });
    expect(mainLine()).toBe('Setup failed'); // the stored setup was kept
  });

  it.each([
    ['an unknown word', { phase: 'paused' }],
    ['another case', { phase: 'IDLE' }],
    ['a prototype key', { phase: 'constructor' }],
    ['no phase', { text: 'x' }],
    ['a number', { phase: 1 }],
  ])('keeps the previous pill for a phase that is %s, with its clock stopped', async (_name, payload) => {
    const bridge = await load();
    bridge.emit('tv-state', { phase: 'recording' });
    vi.advanceTimersByTime(3000);
    const before = pill();
    bridge.emit('tv-state', payload);
    expect(pill()).toBe(before);
    expect(stateClass()).toEqual(['recording']);
    vi.advanceTimersByTime(5000);
    expect(mainLine()).toBe('0:03');
    expect(vi.getTimerCount()).toBe(0);
    // Not idle either: a setup payload now is only stored.
    bridge.emit('tv-setup', { running: true, step: 'starting' });
    expect(pill()).toBe(before);
  });
});

describe('setup progress outside idle', () => {
  it('stores a setup payload that arrives while recording and shows it at the next idle', async () => {
    const bridge = await load();
    bridge.emit('tv-state', { phase: 'recording' });
    vi.advanceTimersByTime(2000);
    const before = pill();
    bridge.emit('tv-setup', { running: true, step: 'starting' });
    expect(pill()).toBe(before);
    vi.advanceTimersByTime(1000);
    expect(mainLine()).toBe('0:03'); // not restarted by a redraw
    bridge.emit('tv-state', { phase: 'busy' });
    bridge.emit('tv-setup', { running: true, step: 'installing the speech libraries' });
    expect(mainLine()).toBe('Transcribing…');
    bridge.emit('tv-state', { delivered: 'pasted', phase: 'done', seconds: 3, text: 'ok' });
    expect(mainLine()).toBe('ok');
    bridge.emit('tv-state', { phase: 'idle' });
    expect([stateClass(), mainLine(), sub().textContent]).toEqual([
      ['busy'], 'Setting up…', 'installing the speech libraries — one time only',
    ]);
  });

  it('shows a failed setup at every idle drawing until a later payload has no error', async () => {
    const bridge = await load();
    bridge.emit('tv-setup', { error: 'uv: exit 2', running: false, step: 'failed' });
    expect(mainLine()).toBe('Setup failed');
    for (const payload of [{ phase: 'recording' }, { phase: 'busy' }, { message: 'm', phase: 'error' }]) {
      bridge.emit('tv-state', payload);
      bridge.emit('tv-state', { phase: 'idle' });
      expect(mainLine()).toBe('Setup failed');
    }
    bridge.emit('tv-setup', { running: true, step: 'starting' });
    expect(mainLine()).toBe('Setting up…');
    bridge.emit('tv-setup', { error: null, running: false, step: 'ready' });
    expect([stateClass(), mainLine()]).toEqual([['idle'], 'Tellanvoss']);
  });
});

describe('recording clock', () => {
  it('counts whole seconds as minutes and two-digit seconds', async () => {
    const bridge = await load();
    bridge.emit('tv-state', { phase: 'recording' });
    const clock = document.getElementById('clock');
    expect(clock.className).toBe('mono');
    expect(clock.textContent).toBe('0:00');
    let elapsed = 0;
    for (const [at, text] of [[999, '0:00'], [1000, '0:01'], [7000, '0:07'], [59000, '0:59'], [60000, '1:00'], [61000, '1:01'], [754000, '12:34']]) {
      vi.advanceTimersByTime(at - elapsed);
      elapsed = at;
      expect(document.getElementById('clock').textContent, `after ${at} ms`).toBe(text);
    }
    expect(document.getElementById('clock')).toBe(clock);
  });

  it('starts again from 0:00 for a new recording, with one timer', async () => {
    const bridge = await load();
    bridge.emit('tv-state', { phase: 'recording' });
    vi.advanceTimersByTime(5000);
    bridge.emit('tv-state', { phase: 'recording' });
    expect(mainLine()).toBe('0:00');
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(1000);
    expect(mainLine()).toBe('0:01');
  });

  it.each([
    ['busy', { phase: 'busy' }],
    ['done', { delivered: 'copied', phase: 'done', text: 'x' }],
    ['error', { message: 'x', phase: 'error' }],
    ['idle', { phase: 'idle' }],
  ])('stops at once on %s', async (_name, payload) => {
    const bridge = await load();
    bridge.emit('tv-state', { phase: 'recording' });
    vi.advanceTimersByTime(2000);
    bridge.emit('tv-state', payload);
    expect(vi.getTimerCount()).toBe(0);
    const drawn = document.getElementById('root').innerHTML;
    vi.advanceTimersByTime(5000);
    expect(document.getElementById('root').innerHTML).toBe(drawn);
  });

  it('writes nothing when the clock element is gone', async () => {
    const bridge = await load();
    bridge.emit('tv-state', { phase: 'recording' });
    document.getElementById('clock').remove();
    const drawn = document.getElementById('root').innerHTML;
    expect(() => vi.advanceTimersByTime(3000)).not.toThrow();
    expect(document.getElementById('root').innerHTML).toBe(drawn);
    expect(document.getElementById('clock')).toBeNull();
  });
});

describe('clicks', () => {
  const targets = {
    pill: () => pill(),
    dot: () => pill().querySelector('.dot'),
    'second line': () => sub(),
    history: () => pill().querySelector('[data-open="history"]'),
    settings: () => pill().querySelector('[data-open="settings"]'),
  };

  it.each([
    ['pill', 'ui_toggle'],
    ['dot', 'ui_toggle'],
    ['second line', 'ui_toggle'],
    ['history', 'open_history'],
    ['settings', 'open_settings'],
  ])('a click on the %s sends only %s, without arguments', async (target, command) => {
    const bridge = await load();
    bridge.emit('tv-state', { phase: 'busy' }); // handlers of a redrawn pill
    targets[target]().click();
    await flush();
    expect(commandsSent(bridge)).toEqual([command]);
    expect(bridge.callsOf(command)[0].args).toEqual({});
  });

  it.each([
    ['answered', (b, cmd) => b.answer(cmd, { ok: true, phase: 'recording' })],
    ['rejected', (b, cmd) => b.reject(cmd, 'not now')],
    ['held open', (b, cmd) => b.hold(cmd)],
    ['unknown to the bridge', () => {}],
  ])('the pill stays as it is when its commands are %s, and nothing is left unhandled', async (_name, arrange) => {
    const bridge = installBridge();
    for (const cmd of ['ui_toggle', 'open_history', 'open_settings']) arrange(bridge, cmd);
    await load({ bridge });
    const unhandled = watchUnhandled();
    const before = pill();
    const drawn = before.outerHTML;
    for (const target of ['pill', 'history', 'settings']) targets[target]().click();
    expect(await unhandled.settle()).toEqual([]);
    expect(pill()).toBe(before);
    expect(pill().outerHTML).toBe(drawn);
    expect(commandsSent(bridge)).toEqual(['ui_toggle', 'open_history', 'open_settings']);
  });
});

describe('subscriptions', () => {
  it('subscribes to tv-state, then tv-setup, for events addressed to any window', async () => {
    const bridge = await load();
    const listens = bridge.callsOf('shell:event|listen').map((c) => c.args);
    expect(listens.map((a) => a.event)).toEqual(['tv-state', 'tv-setup']);
    for (const args of listens) {
      expect(args.target).toEqual({ kind: 'Any' });
      expect(typeof args.handler).toBe('number');
    }
    expect(listens[0].handler).not.toBe(listens[1].handler);
    expect(commandsSent(bridge)).toEqual([]);
  });

  it('keeps the second subscription when the first is refused, and leaves nothing unhandled', async () => {
    const bridge = installBridge();
    bridge.answer('shell:event|listen', (args) =>
      args.event === 'tv-state' ? Promise.reject('refused') : null,
    );
    const unhandled = watchUnhandled();
    await load({ bridge });
    expect(await unhandled.settle()).toEqual([]);
    expect(bridge.listeners.map((l) => l.event)).toEqual(['tv-setup']);
    bridge.emit('tv-setup', { running: true, step: 'starting' });
    expect(mainLine()).toBe('Setting up…');
  });

  it('draws the resting pill and leaves nothing unhandled without a bridge at all', async () => {
    const unhandled = watchUnhandled();
    await load({ bridge: null });
    expect(await unhandled.settle()).toEqual([]);
    expect([stateClass(), mainLine()]).toEqual([['idle'], 'Tellanvoss']);
  });
});
