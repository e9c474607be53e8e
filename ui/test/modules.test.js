import { afterEach, describe, expect, it, vi } from 'vitest';
import { callCommand, escapeAttr, escapeText, registerCallback } from '../src/core.js';
import { subscribe } from '../src/event.js';
import { flush, installBridge } from './bridge.js';

afterEach(() => {
  delete window.__TELLANVOSS__;
});

describe('callCommand', () => {
  it('hands the call to the shell and resolves with its result', async () => {
    const bridge = installBridge();
    bridge.answer('get_status', { phase: 'idle', port: 7423 });
    bridge.answer('history_retry', ({ id }) => ({ id, ok: true }));
    const invoke = vi.spyOn(window.__TELLANVOSS__, 'invoke');
    const result = await callCommand('get_status');
    expect(result).toEqual({ phase: 'idle', port: 7423 });
    await expect(callCommand('history_retry', { id: 5 }, { headers: {} })).resolves.toEqual({ id: 5, ok: true });
    expect(invoke.mock.calls).toEqual([
      ['get_status', {}, undefined],
      ['history_retry', { id: 5 }, { headers: {} }],
    ]);
  });

  it.each([
    ['a rejected call', () => installBridge().reject('set_settings', 'write settings: No space left on device (os error 28)'),
      'write settings: No space left on device (os error 28)'],
    ['a bridge that throws', () => { window.__TELLANVOSS__ = { invoke() { throw new Error('bridge gone'); } }; }, 'bridge gone'],
    ['no bridge at all', () => {}, 'the native bridge is missing'],
  ])('rejects with a text for %s, and never throws', async (_name, arrange, text) => {
    arrange();
    let promise;
    expect(() => { promise = callCommand('set_settings', { newSettings: {} }); }).not.toThrow();
    await expect(promise).rejects.toBe(text);
  });
});

describe('registerCallback', () => {
  it('returns the id the shell gives, registering for every call by default', () => {
    installBridge();
    const transform = vi.spyOn(window.__TELLANVOSS__, 'transformCallback');
    const fn = () => {};
    const a = registerCallback(fn);
    const b = registerCallback(fn, true);
    expect(typeof a).toBe('number');
    expect(b).not.toBe(a);
    expect(transform.mock.calls).toEqual([[fn, false], [fn, true]]);
  });
});

describe('subscribe', () => {
  it('passes each event of its name to the handler until ended', async () => {
    const bridge = installBridge();
    bridge.answer('shell:event|unlisten', null);
    const seen = [];
    const end = await subscribe('tv-state', (e) => seen.push(e));
    const [listen] = bridge.callsOf('shell:event|listen');
    expect(listen.args).toEqual({ event: 'tv-state', target: { kind: 'Any' }, handler: listen.args.handler });
    expect(typeof listen.args.handler).toBe('number');

    bridge.emit('tv-state', { phase: 'busy' });
    bridge.emit('tv-setup', { running: true, step: 'starting' });
    bridge.emit('tv-state', { phase: 'idle' });
    expect(seen).toEqual([
      { event: 'tv-state', id: listen.args.handler, payload: { phase: 'busy' } },
      { event: 'tv-state', id: listen.args.handler, payload: { phase: 'idle' } },
    ]);

    await end();
    expect(bridge.callsOf('shell:event|unlisten').map((c) => c.args)).toEqual([
      { event: 'tv-state', eventId: listen.args.handler },
    ]);
    bridge.emit('tv-state', { phase: 'recording' });
    expect(seen).toHaveLength(2);
  });

  it('rejects with the shell\'s text when refused and forgets the handler', async () => {
    const bridge = installBridge();
    bridge.reject('shell:event|listen', 'event subscription refused');
    const unregister = vi.spyOn(window.__TELLANVOSS__, 'unregisterCallback');
    await expect(subscribe('tv-setup', () => {})).rejects.toBe('event subscription refused');
    expect(unregister).toHaveBeenCalledTimes(1);
    expect(bridge.listeners).toEqual([]);
  });

  it('rejects, rather than throws, without a bridge', async () => {
    let promise;
    expect(() => { promise = subscribe('tv-state', () => {}); }).not.toThrow();
    await expect(promise).rejects.toThrow('the native bridge is missing');
    await flush();
  });
});

// Whatever a native text holds, it comes back out of the markup unchanged and
// makes no element or attribute of its own.
describe('escapes in markup', () => {
  it.each([
    ['<b>bold</b>'],
    ['fish & chips'],
    ['no\u00a0break'],
    ['" onmouseover="alert(1)'],
    ['"><img src=x onerror=alert(1)>'],
    ["it's \"quoted\""],
    ['&quot; &amp; &lt;'],
    [''],
  ])('%j', (value) => {
    const holder = document.createElement('div');
    holder.innerHTML = `<span title="${escapeAttr(value)}" data-id="7">${escapeText(value)}</span>`;
    expect(holder.children).toHaveLength(1);
    const span = holder.firstElementChild;
    expect(span.getAttributeNames()).toEqual(['title', 'data-id']);
    expect(span.title).toBe(value);
    expect(span.dataset.id).toBe('7');
    expect(span.children).toHaveLength(0);
    expect(span.textContent).toBe(value);
  });
});
