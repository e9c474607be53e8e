// Three pages (widget, settings, history) share the bridge and event modules.
// The native build passes --outDir; the files land as /<page>.html and
// /assets/<name>-<hash>.{js,css}.
import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const here = import.meta.dirname;

export default defineConfig({
  root: here,
  base: '/',
  build: {
    outDir: resolve(here, '../dist'),
    emptyOutDir: true,
    // The bridge module carries its own module-preload fallback.
    modulePreload: { polyfill: false },
    // Every file stays a file of its own: nothing is inlined as a data: URL.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        widget: resolve(here, 'widget.html'),
        settings: resolve(here, 'settings.html'),
        history: resolve(here, 'history.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
  },
});
