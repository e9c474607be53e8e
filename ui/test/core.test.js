import { describe, expect, it } from 'vitest';
import { escapeAttr, escapeText } from '../src/core.js';

describe('escapes', () => {
  it.each([
    ['<b>', '&lt;b&gt;', '&lt;b&gt;'],
    ['a & b', 'a &amp; b', 'a &amp; b'],
    ['x\u00a0y', 'x&nbsp;y', 'x&nbsp;y'],
    ['a"b&<c', 'a"b&amp;&lt;c', 'a&quot;b&amp;&lt;c'],
    [undefined, '', ''],
    [null, '', ''],
    [42, '', ''],
  ])('%j', (input, text, attr) => {
    expect(escapeText(input)).toBe(text);
    expect(escapeAttr(input)).toBe(attr);
  });
});
