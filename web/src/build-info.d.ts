// Set by vite.config.ts from the launcher's build information.
declare const __LAUNCHER_VERSION__: string;
