// @vitest-environment node
// The built settings and history documents: what each loads, and nothing else.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { JSDOM } from 'jsdom';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const ui = resolve(import.meta.dirname, '..');
let out;

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'tellanvoss-pages-'));
  await build({
    configFile: join(ui, 'vite.config.js'),
    logLevel: 'silent',
    build: { outDir: out, emptyOutDir: true },
  });
}, 60000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

function documentOf(page) {
  return new JSDOM(readFileSync(join(out, `${page}.html`), 'utf8')).window.document;
}

const hashed = (name, ext) => new RegExp(`^/assets/${name}-[\\w-]+\\.${ext}$`);

describe.each([
  ['settings', 'Tellanvoss Settings', ['core', 'event']],
  ['history', 'Tellanvoss History', ['core']],
])('%s.html', (page, title, preloads) => {
  it('is an English UTF-8 document with one empty root', () => {
    const doc = documentOf(page);
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.querySelector('meta[charset]').getAttribute('charset')).toBe('UTF-8');
    expect(doc.title).toBe(title);
    expect(doc.body.children).toHaveLength(1);
    expect(doc.body.firstElementChild.outerHTML).toBe('<div id="root"></div>');
  });

  it(`loads its own module script and style sheet and preloads ${preloads.join(' and ')}`, () => {
    const doc = documentOf(page);
    const scripts = [...doc.querySelectorAll('script')];
    expect(scripts).toHaveLength(1);
    expect(scripts[0].type).toBe('module');
    expect(scripts[0].getAttribute('src')).toMatch(hashed(page, 'js'));
    const sheets = [...doc.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href'));
    expect(sheets).toHaveLength(1);
    expect(sheets[0]).toMatch(hashed(page, 'css'));
    const preloaded = [...doc.querySelectorAll('link[rel="modulepreload"]')].map((l) => l.getAttribute('href'));
    expect(preloaded).toHaveLength(preloads.length);
    preloads.forEach((name, i) => expect(preloaded[i]).toMatch(hashed(name, 'js')));
  });
});
