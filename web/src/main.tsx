import { render } from 'preact';
import { App } from './App';

async function start() {
  // A development run in a plain browser has no shell; a simulated one lets
  // the whole flow be clicked through. A shell that loads the development
  // server injects its own channel, which is then used as is.
  if (import.meta.env.DEV && !window.__TALVOR__) {
    const { installSimulatedShell } = await import('./dev/simulated-shell');
    installSimulatedShell();
  }
  const root = document.getElementById('root');
  if (root) render(<App />, root);
}

void start();
