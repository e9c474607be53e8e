import { expect, it, vi } from 'vitest';
import { flush } from './bridge.js';

// An engine that knows module preloads loads them itself.
const fetched = vi.hoisted(() => {
  const supports = DOMTokenList.prototype.supports;
  DOMTokenList.prototype.supports = function (token) {
    return token === 'modulepreload' || supports.call(this, token);
  };
  document.head.innerHTML = '<link rel="modulepreload" crossorigin href="/assets/core-a.js">';
  const calls = [];
  globalThis.fetch = (...args) => {
    calls.push(args);
    return Promise.resolve(new Response(''));
  };
  return calls;
});

import '../src/core.js';

it('fetches nothing when the engine supports module preloads', async () => {
  expect(document.createElement('link').relList.supports('modulepreload')).toBe(true);
  const late = document.createElement('link');
  late.rel = 'modulepreload';
  late.href = '/assets/event-b.js';
  document.head.append(late);
  await flush();
  expect(fetched).toEqual([]);
});
