import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, it } from 'vitest';

// Rules of the style sheet by selector ("@keyframes pulse 50%" for a frame),
// values with spaces after commas and leading zeros dropped.
function readRules(text, prefix = '', rules = {}) {
  for (let i = 0; ; ) {
    const open = text.indexOf('{', i);
    if (open < 0) return rules;
    let close = open + 1;
    for (let depth = 1; depth > 0; close++) depth += { '{': 1, '}': -1 }[text[close]] ?? 0;
    const head = text.slice(i, open).trim().replace(/\s+/g, ' ');
    const body = text.slice(open + 1, close - 1);
    if (body.includes('{')) {
      readRules(body, `${head} `, rules);
    } else {
      for (const selector of head.split(',')) {
        const rule = (rules[prefix + selector.trim()] ??= {});
        for (const decl of body.split(';')) {
          const colon = decl.indexOf(':');
          if (colon < 0) continue;
          rule[decl.slice(0, colon).trim()] = decl
            .slice(colon + 1)
            .trim()
            .replace(/\s+/g, ' ')
            .replace(/,\s*/g, ',')
            .replace(/(^|[\s(,])0\./g, '$1.');
        }
      }
    }
    i = close;
  }
}

const css = readFileSync(resolve(import.meta.dirname, '../src/widget.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
const rules = readRules(css);

it.each([
  ['*', { margin: '0', padding: '0', 'box-sizing': 'border-box' }],
  ['html', { background: 'transparent', overflow: 'hidden', height: '100%', 'font-family': 'SF Pro,Cantarell,Ubuntu,system-ui,sans-serif', 'user-select': 'none' }],
  ['body', { background: 'transparent', overflow: 'hidden', height: '100%', 'font-family': 'SF Pro,Cantarell,Ubuntu,system-ui,sans-serif', 'user-select': 'none' }],
  ['#root', { height: '100%', display: 'flex', 'justify-content': 'flex-end', 'align-items': 'flex-end', padding: '6px' }],
  ['.pill', {
    display: 'flex', 'flex-direction': 'row', 'align-items': 'center', gap: '10px', 'max-width': '100%',
    background: '#100e18eb', border: '1px solid rgba(255,255,255,.14)', 'border-radius': '999px',
    padding: '9px 16px', color: '#efeaf5', 'box-shadow': '0 6px 24px #00000073', cursor: 'pointer',
    transition: 'border-color .16s',
  }],
  ['.pill:hover', { 'border-color': '#be8cff8c' }],
  ['.dot', { width: '10px', height: '10px', 'border-radius': '50%', 'flex-shrink': '0', background: '#6c6580' }],
  ['.pill.recording .dot', { background: '#ff4d5e', animation: 'pulse 1.1s ease-in-out infinite' }],
  ['.pill.busy .dot', { background: '#c9a0ff', animation: 'spin-pulse .8s linear infinite' }],
  ['.pill.done .dot', { background: '#43d17e' }],
  ['.pill.error .dot', { background: '#ffb02e' }],
  ['@keyframes pulse 0%', { transform: 'scale(1)', opacity: '1' }],
  ['@keyframes pulse 50%', { transform: 'scale(1.45)', opacity: '.65' }],
  ['@keyframes pulse 100%', { transform: 'scale(1)', opacity: '1' }],
  ['@keyframes spin-pulse 0%', { opacity: '1' }],
  ['@keyframes spin-pulse 50%', { opacity: '.35' }],
  ['@keyframes spin-pulse 100%', { opacity: '1' }],
  ['.label', { 'font-size': '13px', 'line-height': '1.35', 'white-space': 'nowrap', overflow: 'hidden', 'text-overflow': 'ellipsis' }],
  ['.sub', { display: 'block', color: '#9a90ad', 'font-size': '11px', overflow: 'hidden', 'text-overflow': 'ellipsis' }],
  ['.mono', { 'font-variant-numeric': 'tabular-nums' }],
  ['.gear', {
    'flex-shrink': '0', border: 'none', background: 'none', color: '#7d7292', 'font-size': '14px',
    cursor: 'pointer', padding: '2px', opacity: '0', transition: 'opacity .14s',
  }],
  ['.pill:hover .gear', { opacity: '1' }],
  ['.gear:hover', { color: '#efeaf5' }],
])('%s', (selector, declarations) => {
  expect(rules[selector]).toMatchObject(declarations);
});

it('has no spin in the busy blink', () => {
  for (const frame of ['0%', '50%', '100%']) expect(rules[`@keyframes spin-pulse ${frame}`]).not.toHaveProperty('transform');
});
