import { readFileSync } from 'node:fs';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

// The launcher's version has one home, the project() line of the top-level
// CMakeLists.txt (the C++ code has it from build_info.h); the page's
// development stand-in for the shell reads it as __LAUNCHER_VERSION__.
function launcherVersion(): string {
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const version = /^project\(talvor_launcher VERSION ([0-9.]+)[ )]/m.exec(cmake)?.[1];
  if (!version) throw new Error('no launcher version in the project() line of CMakeLists.txt');
  return version;
}

export default defineConfig({
  plugins: [tailwindcss()],
  define: { __LAUNCHER_VERSION__: JSON.stringify(launcherVersion()) },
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
