// The fake shell the screenshot run injects before the page script, the way
// the real shell injects its channel. The run drives it through
// `window.__FAKE__`.
import { FakeShell } from '../src/dev/fake-shell';

declare global {
  interface Window {
    __FAKE__?: FakeShell;
  }
}

window.__FAKE__ = new FakeShell().install();
