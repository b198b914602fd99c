import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [tailwindcss()],
  // The shell loads the page from this port in a development run.
  server: { port: 1420, strictPort: true },
  build: {
    // One entry chunk needs no preload helper, and the shell's policy admits
    // only the hashed page script, so nothing may be injected into the document.
    modulePreload: { polyfill: false },
    // The shell embeds the files itself; keep every asset a separate file.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
  },
});
