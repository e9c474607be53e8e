import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, it } from 'vitest';

const css = readFileSync(resolve(import.meta.dirname, '../src/settings.css'), 'utf8');

// WebKitGTK paints a choice list with the GTK theme (light, under the page's
// light text) unless the page turns its native appearance off.
it('draws its choice lists itself, in the colours of its text field', () => {
  document.head.innerHTML = `<style>${css}</style>`;
  document.body.innerHTML =
    '<input type="text" id="shortcut"><select id="pasteCombo"><option>Ctrl+V (normal apps)</option></select>';
  const field = getComputedStyle(document.getElementById('shortcut'));
  const list = getComputedStyle(document.getElementById('pasteCombo'));
  expect(list.getPropertyValue('appearance')).toBe('none');
  expect(list.backgroundColor).toBe('rgb(34, 29, 46)');
  for (const property of ['background-color', 'color', 'border-top-color', 'border-top-width', 'border-radius', 'font-size', 'min-width']) {
    expect([property, list.getPropertyValue(property)]).toEqual([property, field.getPropertyValue(property)]);
  }
});
