import { describe, expect, it, vi } from 'vitest';
import { flush } from './bridge.js';

// The document and the fetch stand-in exist before the bridge module loads,
// as the page's own links do. jsdom knows no module preloads, so the
// fallback is active.
const fetched = vi.hoisted(() => {
  document.head.innerHTML = `
    <link rel="modulepreload" crossorigin href="/assets/core-a.js">
    <link rel="modulepreload" crossorigin="use-credentials" integrity="sha384-abc" referrerpolicy="no-referrer" href="/assets/event-b.js">
    <link rel="modulepreload" href="/assets/plain-c.js">
    <link rel="modulepreload" crossorigin="anonymous" href="/assets/anon-d.js">
    <link rel="stylesheet" crossorigin href="/assets/widget-e.css">`;
  document.body.innerHTML = `<link rel="modulepreload" crossorigin="USE-CREDENTIALS" href="/assets/body-f.js">`;
  const fn = (url) => (url.includes('offline') ? Promise.reject(new TypeError('Failed to fetch')) : Promise.resolve(new Response('')));
  const mock = { calls: [] };
  globalThis.fetch = (url, init) => {
    mock.calls.push([url, init]);
    return fn(url);
  };
  return mock;
});

import '../src/core.js';

const origin = location.origin;
const callsFor = (path) => fetched.calls.filter(([url]) => url === origin + path);

function preloadLink(path, attrs = '') {
  const holder = document.createElement('div');
  holder.innerHTML = `<link rel="modulepreload" ${attrs} href="${path}">`;
  return holder.firstElementChild;
}

describe('module-preload fallback', () => {
  it.each([
    ['/assets/core-a.js', { integrity: '', referrerPolicy: '', credentials: 'omit' }],
    ['/assets/event-b.js', { integrity: 'sha384-abc', referrerPolicy: 'no-referrer', credentials: 'include' }],
    ['/assets/plain-c.js', { integrity: '', referrerPolicy: '', credentials: 'same-origin' }],
    ['/assets/anon-d.js', { integrity: '', referrerPolicy: '', credentials: 'omit' }],
    ['/assets/body-f.js', { integrity: '', referrerPolicy: '', credentials: 'include' }],
  ])('fetches the document\'s %s once, as its link says', (path, init) => {
    expect(callsFor(path)).toEqual([[origin + path, init]]);
  });

  it('fetches nothing but module preloads', () => {
    expect(fetched.calls).toHaveLength(5);
  });

  it('fetches links added later anywhere in the document, each once', async () => {
    const inHead = preloadLink('/assets/late-g.js', 'crossorigin integrity="sha256-xyz"');
    document.head.append(inHead);
    const nested = document.createElement('section');
    nested.innerHTML = '<div><link rel="modulepreload" href="/assets/nested-h.js"></div><link rel="stylesheet" href="/x.css">';
    document.body.append(nested);
    await flush();
    expect(callsFor('/assets/late-g.js')).toEqual([[origin + '/assets/late-g.js', { integrity: 'sha256-xyz', referrerPolicy: '', credentials: 'omit' }]]);
    expect(callsFor('/assets/nested-h.js')).toEqual([[origin + '/assets/nested-h.js', { integrity: '', referrerPolicy: '', credentials: 'same-origin' }]]);

    // Moving a link already fetched, or an early one, fetches nothing again.
    document.body.append(inHead, document.querySelector('link[href="/assets/core-a.js"]'));
    await flush();
    expect(fetched.calls).toHaveLength(7);
  });

  it('leaves a failed fetch handled', async () => {
    const seen = [];
    const record = (reason) => seen.push(reason);
    process.on('unhandledRejection', record);
    document.head.append(preloadLink('/assets/offline-i.js'));
    await flush();
    await new Promise((resolve) => setTimeout(resolve, 0));
    process.off('unhandledRejection', record);
    expect(callsFor('/assets/offline-i.js')).toHaveLength(1);
    expect(seen).toEqual([]);
  });
});
