import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from './bridge.js';

// TZ=UTC and LANG=en_US.UTF-8 are pinned by `npm test`.
const NOW = new Date('2024-03-15T15:00:00Z');
const TODAY_0905 = Date.parse('2024-03-15T09:05:00Z');
const MARCH_2 = Date.parse('2024-03-02T18:30:00Z');

function entry(fields) {
  const id = fields.id ?? String(fields.atMs ?? TODAY_0905);
  return { id, atMs: TODAY_0905, status: 'done', seconds: 0, text: '', hasAudio: false, ...fields };
}

let bridge;
// What the page thinks of its window: "visible" or "hidden".
let visibility = 'visible';
// Listeners the page put on the document, taken off after each test (every
// test imports the page anew).
const documentListeners = [];

function setVisibility(state) {
  visibility = state;
  document.dispatchEvent(new Event('visibilitychange'));
}

async function settle() {
  await flush(30);
}

async function openPage(list = [], { hold = false, hidden = false } = {}) {
  vi.useFakeTimers({ now: NOW });
  visibility = hidden ? 'hidden' : 'visible';
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  const add = document.addEventListener.bind(document);
  vi.spyOn(document, 'addEventListener').mockImplementation((...args) => {
    documentListeners.push(args);
    add(...args);
  });
  document.body.innerHTML = '<div id="root"></div>';
  bridge = installBridge();
  if (list instanceof Error) bridge.reject('get_history', list.message);
  else bridge.answer('get_history', list);
  if (hold) bridge.hold('get_history');
  vi.resetModules();
  await import('../src/history.js');
  await settle();
}

afterEach(() => {
  for (const args of documentListeners.splice(0)) document.removeEventListener(...args);
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => [...document.querySelectorAll(selector)];
const cards = () => $$('.entry');
const historyCalls = () => bridge.callsOf('get_history').length;
const buttonOf = (act, id) => $$(`button[data-act="${act}"]`).find((b) => b.dataset.id === id);

function takePending(cmd) {
  const i = bridge.pending.findIndex((p) => p.cmd === cmd);
  expect(i).toBeGreaterThanOrEqual(0);
  return bridge.pending.splice(i, 1)[0];
}

async function tick(ms) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

function describeCard(card) {
  const meta = card.querySelector('.meta');
  const body = card.querySelector('.text');
  return {
    classes: card.className,
    badge: [meta.children[0].className, meta.children[0].textContent],
    meta: [...meta.children].slice(1).map((c) => c.textContent),
    body: [body.className, body.textContent],
    error: card.querySelector('.err')?.textContent ?? null,
    buttons: [...card.querySelectorAll('.actions button')].map((b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`),
  };
}

const toast = () => $('#toast');
const toastShown = () => toast().classList.contains('show');

describe('entry cards', () => {
  it.each([
    [
      'done, pasted, audio kept',
      { status: 'done', seconds: 65, text: 'hello there', delivered: 'pasted', hasAudio: true, audio: 'x.wav' },
      {
        classes: 'entry',
        badge: ['badge done', 'done'],
        meta: ['09:05 AM', '· 1m 5s', '· pasted', 'audio kept'],
        body: ['text', 'hello there'],
        error: null,
        buttons: ['Copy', 'Paste', 'Transcribe again', 'Delete'],
      },
    ],
    [
      'done, empty text, delivered nothing, audio gone',
      { status: 'done', seconds: 3, text: '', delivered: 'nothing' },
      {
        classes: 'entry',
        badge: ['badge done', 'done'],
        meta: ['09:05 AM', '· 3s'],
        body: ['text empty', '(no speech detected)'],
        error: null,
        buttons: ['Copy (off)', 'Paste (off)', 'Transcribe again (off)', 'Delete'],
      },
    ],
    [
      'failed, no text, audio kept',
      { status: 'failed', seconds: 7, error: 'transcriber: exit status 1', hasAudio: true },
      {
        classes: 'entry attention',
        badge: ['badge failed', 'failed'],
        meta: ['09:05 AM', '· 7s', 'audio kept'],
        body: ['text empty', 'no transcript — the audio is saved'],
        error: 'transcriber: exit status 1',
        buttons: ['Copy (off)', 'Paste (off)', 'Transcribe again', 'Delete'],
      },
    ],
    [
      'failed before anything was recorded',
      { status: 'failed', error: 'microphone: arecord: audio open error', hasAudio: false },
      {
        classes: 'entry attention',
        badge: ['badge failed', 'failed'],
        meta: ['09:05 AM'],
        body: ['text empty', 'no transcript — nothing was recorded'],
        error: 'microphone: arecord: audio open error',
        buttons: ['Copy (off)', 'Paste (off)', 'Transcribe again (off)', 'Delete'],
      },
    ],
    [
      'interrupted, an old text, audio gone',
      { status: 'interrupted', text: 'earlier words', error: 'interrupted by a restart', delivered: 'copied' },
      {
        classes: 'entry attention',
        badge: ['badge interrupted', 'interrupted'],
        meta: ['09:05 AM', '· copied'],
        body: ['text', 'earlier words'],
        error: 'interrupted by a restart',
        buttons: ['Copy', 'Paste', 'Transcribe again (off)', 'Delete'],
      },
    ],
    [
      'recording',
      { status: 'recording' },
      {
        classes: 'entry',
        badge: ['badge recording', 'recording'],
        meta: ['09:05 AM'],
        body: ['text empty', 'in progress…'],
        error: null,
        buttons: ['Copy (off)', 'Paste (off)', 'Transcribe again (off)', 'Delete'],
      },
    ],
    [
      'transcribing with its audio on disk',
      { status: 'transcribing', seconds: 12, hasAudio: true },
      {
        classes: 'entry',
        badge: ['badge transcribing', 'transcribing'],
        meta: ['09:05 AM', '· 12s', 'audio kept'],
        body: ['text empty', 'in progress…'],
        error: null,
        buttons: ['Copy (off)', 'Paste (off)', 'Transcribe again (off)', 'Delete'],
      },
    ],
    [
      'no seconds, an empty error',
      { status: 'done', seconds: undefined, text: 'a', error: '' },
      {
        classes: 'entry',
        badge: ['badge done', 'done'],
        meta: ['09:05 AM'],
        body: ['text', 'a'],
        error: null,
        buttons: ['Copy', 'Paste', 'Transcribe again (off)', 'Delete'],
      },
    ],
  ])('%s', async (_, fields, expected) => {
    await openPage([entry(fields)]);
    expect(cards()).toHaveLength(1);
    expect(describeCard(cards()[0])).toEqual(expected);
    const kept = $('.meta [title]');
    if (kept) expect(kept.title).toBe('the recording is still on disk');
    expect($$('.actions button').map((b) => [b.className, b.dataset.act])).toEqual([
      ['btn primary', 'copy'],
      ['btn', 'paste'],
      ['btn', 'retry'],
      ['btn danger', 'delete'],
    ]);
  });

  it('shows the entries in the order received, under the header and tagline', async () => {
    await openPage([entry({ id: '3', text: 'three' }), entry({ id: '1', text: 'one' }), entry({ id: '2', text: 'two' })]);
    expect(cards().map((c) => c.querySelector('.text').textContent)).toEqual(['three', 'one', 'two']);
    expect($('h1').textContent).toBe('History');
    expect($('#clear').className).toBe('linkbtn');
    expect($('#clear').textContent).toBe('Clear all');
    expect($('.tagline').textContent).toBe('Every recording is saved before transcription, so nothing said is ever lost.');
    expect([...$('#root').children].map((e) => e.tagName.toLowerCase() + (e.id ? `#${e.id}` : ''))).toEqual([
      'header', 'p', 'div', 'div', 'div', 'div#toast',
    ]);
  });

  it('an empty history shows the empty block and no Clear all', async () => {
    await openPage([]);
    expect([...$('.empty-state').children].map((e) => e.textContent)).toEqual([
      'Nothing dictated yet.',
      'Press your hotkey and speak.',
    ]);
    expect($('#clear')).toBeNull();
    expect(cards()).toHaveLength(0);
  });

  it.each([
    [0, null],
    [42, '42s'],
    [59, '59s'],
    [60, '1m 0s'],
    [65, '1m 5s'],
    [125, '2m 5s'],
    [720, '12m 0s'],
    [3601, '60m 1s'],
  ])('%i seconds: %s', async (seconds, shown) => {
    await openPage([entry({ seconds })]);
    const durations = [...$('.meta').children].map((c) => c.textContent).filter((t) => t.startsWith('· '));
    expect(durations).toEqual(shown ? [`· ${shown}`] : []);
  });

  it('shows the time of day for today and the date for earlier days, judged at each drawing', async () => {
    await openPage([entry({ id: 'a', atMs: TODAY_0905 }), entry({ id: 'b', atMs: MARCH_2 })]);
    const times = () => cards().map((c) => c.querySelector('.meta').children[1].textContent);
    expect(times()).toEqual(['09:05 AM', 'Mar 2 06:30 PM']);
    vi.setSystemTime(new Date('2024-03-16T00:00:01Z'));
    await tick(2000);
    expect(times()).toEqual(['Mar 15 09:05 AM', 'Mar 2 06:30 PM']);
  });

  it('an entry whose time lies past the range of a date shows it as unknown, beside the others', async () => {
    // 18446744073709551615 as the page parses it, just past the last date, and the last date
    const beyond = [2 ** 64, 8.64e15 + 1];
    await openPage([
      entry({ id: 'max', atMs: beyond[0], text: 'far future' }),
      entry({ id: 'past', atMs: beyond[1], status: 'failed', hasAudio: true }),
      entry({ id: 'last', atMs: 8.64e15 }),
      entry({ id: 'a', atMs: TODAY_0905, text: 'today' }),
    ]);
    const times = () => cards().map((c) => c.querySelector('.meta').children[1].textContent);
    expect(times()).toEqual(['time unknown', 'time unknown', 'Sep 13 12:00 AM', '09:05 AM']);
    expect(describeCard(cards()[1]).buttons).toEqual(['Copy (off)', 'Paste (off)', 'Transcribe again', 'Delete']);
    expect($('#clear').textContent).toBe('Clear all');
    // Refreshes draw it again, and its buttons work.
    await tick(4000);
    expect(historyCalls()).toBe(3);
    expect(times()[0]).toBe('time unknown');
    bridge.hold('history_deliver');
    buttonOf('copy', 'max').click();
    await settle();
    expect(bridge.callsOf('history_deliver').map((c) => c.args)).toEqual([{ id: 'max', paste: false }]);
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    bridge.answer('history_clear', null);
    bridge.answer('get_history', []);
    $('#clear').click();
    await settle();
    expect(bridge.callsOf('history_clear')).toHaveLength(1);
    expect($('.empty-state')).not.toBeNull();
  });

  it('native texts show as their own characters; ids round-trip through the data attribute', async () => {
    const id = 'a"b&<c';
    await openPage([
      entry({
        id,
        status: 'failed<i>',
        text: '<b>bold</b> & "quoted"\nsecond line\u00a0end',
        error: '<script>x</script>',
        delivered: '<u>copied</u>',
      }),
    ]);
    const card = cards()[0];
    expect(card.querySelector('.text').textContent).toBe('<b>bold</b> & "quoted"\nsecond line\u00a0end');
    expect(card.querySelector('.err').textContent).toBe('<script>x</script>');
    expect(card.querySelector('.badge').textContent).toBe('failed<i>');
    expect(card.querySelector('.badge').classList.contains('failed<i>')).toBe(true);
    expect([...card.querySelector('.meta').children].map((c) => c.textContent)).toContain('· <u>copied</u>');
    expect(card.querySelectorAll('b, i, u, script')).toHaveLength(0);
    expect(card.querySelectorAll('[data-id]')).toHaveLength(4);
    for (const b of card.querySelectorAll('[data-id]')) expect(b.dataset.id).toBe(id);

    bridge.hold('history_deliver');
    buttonOf('copy', id).click();
    await settle();
    expect(bridge.callsOf('history_deliver')[0].args).toEqual({ id, paste: false });
  });

  it('does not subscribe to events', async () => {
    await openPage([entry({ text: 'x' })]);
    await tick(4000);
    expect(bridge.calls.filter((c) => c.cmd !== 'get_history')).toEqual([]);
    expect(bridge.listeners).toEqual([]);
  });
});

describe('refresh', () => {
  it('loads at start and every 2000 ms; a failed refresh keeps the list', async () => {
    await openPage([entry({ text: 'first' })]);
    expect(bridge.callsOf('get_history').map((c) => c.args)).toEqual([{}]);
    await tick(1999);
    expect(historyCalls()).toBe(1);
    bridge.answer('get_history', [entry({ text: 'second' })]);
    await tick(1);
    expect(historyCalls()).toBe(2);
    expect($('.text').textContent).toBe('second');
    bridge.reject('get_history', 'read history: denied');
    await tick(2000);
    expect(historyCalls()).toBe(3);
    expect($('.text').textContent).toBe('second');
    expect(toastShown()).toBe(false);
  });

  it('redraws only when the list shows differently', async () => {
    await openPage([entry({ id: '1', text: 'same' })]);
    const before = cards()[0];
    await tick(2000);
    expect(cards()[0]).toBe(before);
    bridge.answer('get_history', [entry({ id: '1', text: 'changed' })]);
    await tick(2000);
    expect(cards()[0]).not.toBe(before);
    expect(cards()[0].querySelector('.text').textContent).toBe('changed');
  });

  it('skips a tick while the previous refresh is still in flight', async () => {
    await openPage([entry({ text: 'x' })]);
    bridge.hold('get_history');
    await tick(2000);
    await tick(2000);
    await tick(2000);
    expect(historyCalls()).toBe(2);
    bridge.answer('get_history', [entry({ text: 'y' })]);
    takePending('get_history').resolve([entry({ text: 'late' })]);
    await settle();
    expect($('.text').textContent).toBe('late');
    await tick(2000);
    expect(historyCalls()).toBe(3);
  });

  it('a first load that fails shows the error alone, until a refresh succeeds', async () => {
    await openPage(new Error('read history: <bad> & worse'));
    const root = $('#root');
    expect(root.textContent).toBe('read history: <bad> & worse');
    expect([...root.children].map((e) => e.id)).toEqual(['toast']);
    await tick(2000); // still failing: nothing changes
    expect(root.textContent).toBe('read history: <bad> & worse');
    bridge.answer('get_history', [entry({ text: 'back' })]);
    await tick(2000);
    expect(root.textContent).not.toContain('read history');
    expect(cards()).toHaveLength(1);
    expect(root.lastElementChild.id).toBe('toast');
  });
});

describe('while the window is hidden', () => {
  it('nothing is loaded until it is shown; then at once, and every 2000 ms', async () => {
    await openPage([entry({ text: 'first' })], { hidden: true });
    await tick(10000);
    expect(historyCalls()).toBe(0);
    expect([...$('#root').children].map((e) => e.id)).toEqual(['toast']);
    setVisibility('visible');
    await settle();
    expect(historyCalls()).toBe(1);
    expect($('.text').textContent).toBe('first');
    await tick(2000);
    expect(historyCalls()).toBe(2);
  });

  it('the refresh stops while hidden and comes at once when shown again', async () => {
    await openPage([entry({ text: 'first' })]);
    expect(historyCalls()).toBe(1);
    await tick(1000);
    setVisibility('hidden');
    await tick(10000);
    expect(historyCalls()).toBe(1);
    bridge.answer('get_history', [entry({ text: 'while hidden' })]);
    setVisibility('visible');
    await settle();
    expect(historyCalls()).toBe(2);
    expect($('.text').textContent).toBe('while hidden');
    // The cadence starts again from the showing.
    await tick(1999);
    expect(historyCalls()).toBe(2);
    await tick(1);
    expect(historyCalls()).toBe(3);
    // Shown twice in a row (no hiding between) loads nothing more.
    setVisibility('visible');
    await settle();
    expect(historyCalls()).toBe(3);
  });

  it('a first load that fails when first shown shows its error, until a refresh succeeds', async () => {
    await openPage(new Error('read history: denied'), { hidden: true });
    expect(historyCalls()).toBe(0);
    setVisibility('visible');
    await settle();
    expect($('#root').textContent).toBe('read history: denied');
    bridge.answer('get_history', [entry({ text: 'back' })]);
    await tick(2000);
    expect(cards()).toHaveLength(1);
  });
});

describe('cards out of sight', () => {
  it('are each drawn once after a drawing, one a frame, and the markup stays as it was', async () => {
    await openPage([entry({ id: '1', text: 'a' }), entry({ id: '2', text: 'b' }), entry({ id: '3', text: 'c' })]);
    const markup = $('#root').innerHTML;
    const drawn = [];
    for (let frame = 0; frame < 5; frame += 1) {
      drawn.push(cards().map((c) => c.style.getPropertyValue('content-visibility')));
      await tick(16);
    }
    expect(drawn).toEqual([
      ['', '', ''],
      ['visible', '', ''],
      ['', 'visible', ''],
      ['', '', 'visible'],
      ['', '', ''],
    ]);
    expect($('#root').innerHTML).toBe(markup);
  });

  it('stop while the window is hidden', async () => {
    await openPage([entry({ id: '1', text: 'a' }), entry({ id: '2', text: 'b' })]);
    setVisibility('hidden');
    await tick(100);
    expect(cards().map((c) => c.getAttribute('style'))).toEqual([null, null]);
  });
});

describe('toast', () => {
  it('is one element that survives redraws and hides 1600 ms after the latest text', async () => {
    await openPage([entry({ id: '1', text: 'one' }), entry({ id: '2', text: 'two' })]);
    const node = toast();
    await tick(1000);
    bridge.answer('history_deliver', { delivered: 'copied', ok: true });
    buttonOf('copy', '1').click();
    await settle();
    expect(node.textContent).toBe('Copied to clipboard');
    expect(toastShown()).toBe(true);

    // the refresh at 2000 ms redraws a changed list under the toast
    bridge.answer('get_history', [entry({ id: '2', text: 'two' })]);
    await tick(1000);
    expect(cards()).toHaveLength(1);
    expect(toast()).toBe(node);
    expect(toastShown()).toBe(true);

    bridge.answer('history_deliver', { ok: false, error: 'clipboard: no display' });
    buttonOf('copy', '2').click();
    await settle();
    expect(node.textContent).toBe('clipboard: no display');
    await tick(1500); // 2500 ms after the first toast, 1500 after the second
    expect(toastShown()).toBe(true);
    await tick(100);
    expect(toastShown()).toBe(false);
    expect(toast()).toBe(node);
  });
});

describe('entry actions', () => {
  const id = '1710493500000';
  const unknown = 'this entry has no transcript yet';
  it.each([
    ['copy', 'history_deliver', { id, paste: false }, { delivered: 'copied', ok: true }, 'Copied to clipboard'],
    ['copy', 'history_deliver', { id, paste: false }, { error: 'clipboard: no display', ok: false }, 'clipboard: no display'],
    ['copy', 'history_deliver', { id, paste: false }, { ok: false }, 'Copy failed'],
    ['copy', 'history_deliver', { id, paste: false }, 'rejected:unknown command `history_deliver`', 'unknown command `history_deliver`'],
    ['paste', 'history_deliver', { id, paste: true }, { delivered: 'pasted', ok: true }, 'Pasted into the focused field'],
    ['paste', 'history_deliver', { id, paste: true }, { delivered: 'copied', ok: true }, 'Copied to clipboard — the paste keys could not be sent'],
    ['paste', 'history_deliver', { id, paste: true }, { error: unknown, ok: false }, unknown],
    ['paste', 'history_deliver', { id, paste: true }, { ok: false }, 'Paste failed'],
    ['retry', 'history_retry', { id }, { ok: true, text: 'new words' }, 'Transcribed again'],
    ['retry', 'history_retry', { id }, { error: 'transcriber: <timeout>', ok: false }, 'transcriber: <timeout>'],
    ['retry', 'history_retry', { id }, { ok: false }, 'Retry failed'],
    ['retry', 'history_retry', { id }, 'rejected:invalid args `id`', 'invalid args `id`'],
    ['delete', 'history_delete', { id }, null, null],
    ['delete', 'history_delete', { id }, 'rejected:write history: No space left on device (os error 28)', 'write history: No space left on device (os error 28)'],
  ])('%s → %s answered %j', async (act, cmd, args, reply, shown) => {
    await openPage([entry({ id, text: 'words', hasAudio: true, status: 'failed' })]);
    if (typeof reply === 'string') bridge.reject(cmd, reply.slice('rejected:'.length));
    else bridge.answer(cmd, reply);
    bridge.answer('get_history', [entry({ id, text: 'reloaded', hasAudio: true })]);
    buttonOf(act, id).click();
    await settle();
    expect(bridge.callsOf(cmd).map((c) => c.args)).toEqual([args]);
    expect(typeof bridge.callsOf(cmd)[0].args.id).toBe('string');
    expect(toast().textContent).toBe(shown ?? '');
    expect(toastShown()).toBe(shown !== null);
    expect(historyCalls()).toBe(2);
    expect($('.text').textContent).toBe('reloaded');
    expect(toast().querySelectorAll('*')).toHaveLength(0);
  });

  it('a reload that fails after an action leaves the list, with its buttons usable again', async () => {
    await openPage([entry({ id: '1', text: 'words', hasAudio: true })]);
    bridge.answer('history_retry', { ok: true, text: 'words' });
    bridge.reject('get_history', 'read history: denied');
    buttonOf('retry', '1').click();
    await settle();
    expect(buttonOf('retry', '1').textContent).toBe('Transcribe again');
    expect(buttonOf('retry', '1').disabled).toBe(false);
    expect(buttonOf('copy', '1').disabled).toBe(false);
  });

  it.each(['copy', 'paste'])('%s is disabled while its own call runs', async (act) => {
    await openPage([entry({ id: '1', text: 'words' })]);
    bridge.hold('history_deliver');
    buttonOf(act, '1').click();
    buttonOf(act, '1').click();
    await settle();
    expect(bridge.callsOf('history_deliver')).toHaveLength(1);
    expect(buttonOf(act, '1').disabled).toBe(true);
    const other = act === 'copy' ? 'paste' : 'copy';
    expect(buttonOf(other, '1').disabled).toBe(false);
    await tick(2000); // a refresh keeps it disabled
    expect(buttonOf(act, '1').disabled).toBe(true);
    takePending('history_deliver').resolve({ delivered: 'copied', ok: true });
    await settle();
    expect(buttonOf(act, '1').disabled).toBe(false);
  });

  it('while a retry runs: its buttons are off, others work, and the refresh pauses', async () => {
    const list = [entry({ id: 'a', text: 'aa', hasAudio: true }), entry({ id: 'b', text: 'bb', hasAudio: true })];
    await openPage(list);
    bridge.hold('history_retry');
    buttonOf('retry', 'a').click();
    await settle();
    const [a, b] = cards().map(describeCard);
    expect(a.buttons).toEqual(['Copy (off)', 'Paste (off)', 'Transcribing… (off)', 'Delete (off)']);
    expect(b.buttons).toEqual(['Copy', 'Paste', 'Transcribe again', 'Delete']);
    await tick(6000);
    expect(historyCalls()).toBe(1);

    takePending('history_retry').resolve({ ok: true, text: 'aa' });
    await settle();
    expect(historyCalls()).toBe(2); // the reload after the action
    await tick(2000);
    expect(historyCalls()).toBe(3); // and the refresh again
  });

  it('concurrent retries each keep their own entry busy until their own answer', async () => {
    const list = ['a', 'b', 'c'].map((x) => entry({ id: x, text: x, hasAudio: true }));
    await openPage(list);
    bridge.hold('history_retry');
    buttonOf('retry', 'a').click();
    await settle();
    buttonOf('retry', 'b').click();
    await settle();
    const retryLabels = () => cards().map((c) => describeCard(c).buttons[2]);
    expect(retryLabels()).toEqual(['Transcribing… (off)', 'Transcribing… (off)', 'Transcribe again']);

    // a failed copy elsewhere leaves both retries alone
    bridge.reject('history_deliver', 'clipboard: gone');
    buttonOf('copy', 'c').click();
    await settle();
    expect(retryLabels()).toEqual(['Transcribing… (off)', 'Transcribing… (off)', 'Transcribe again']);

    const [first, second] = [takePending('history_retry'), takePending('history_retry')];
    first.resolve({ ok: true, text: 'a' });
    await settle();
    expect(retryLabels()).toEqual(['Transcribe again', 'Transcribing… (off)', 'Transcribe again']);
    const calls = historyCalls();
    await tick(4000);
    expect(historyCalls()).toBe(calls); // still paused for b
    second.resolve({ error: 'transcriber: exit status 2', ok: false });
    await settle();
    expect(retryLabels()).toEqual(['Transcribe again', 'Transcribe again', 'Transcribe again']);
    expect(toast().textContent).toBe('transcriber: exit status 2');
  });
});

describe('clear all', () => {
  it('declined: nothing is called', async () => {
    await openPage([entry({ text: 'x' })]);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    $('#clear').click();
    await settle();
    expect(confirm).toHaveBeenCalledWith('Delete all history and saved recordings?');
    expect(bridge.callsOf('history_clear')).toHaveLength(0);
    expect(historyCalls()).toBe(1);
    expect(cards()).toHaveLength(1);
  });

  it('confirmed: clears, then reloads', async () => {
    await openPage([entry({ text: 'x' })]);
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    bridge.answer('history_clear', null);
    bridge.answer('get_history', []);
    $('#clear').click();
    await settle();
    expect(bridge.callsOf('history_clear').map((c) => c.args)).toEqual([{}]);
    expect(historyCalls()).toBe(2);
    expect($('.empty-state')).not.toBeNull();
    expect(toastShown()).toBe(false);
  });

  it('a clearing that fails shows its error and reloads', async () => {
    await openPage([entry({ text: 'x' })]);
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    bridge.reject('history_clear', 'write history: Read-only file system (os error 30)');
    $('#clear').click();
    await settle();
    expect(toast().textContent).toBe('write history: Read-only file system (os error 30)');
    expect(toastShown()).toBe(true);
    expect(historyCalls()).toBe(2);
  });
});
