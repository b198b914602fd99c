import { act, render, screen } from '@testing-library/preact';
import { App } from '../src/App';
import type { StatusReport } from '../src/bridge';
import { FakeShell } from '../src/dev/fake-shell';
import { EXAMPLE_StatusReport } from '../src/generated/wire';

/** The declared example report (an installed game, up to date), changed where a test says. */
export function report(overrides: Partial<StatusReport> = {}): StatusReport {
  return { ...EXAMPLE_StatusReport, ...overrides };
}

/** Lets every queued promise reaction and the renders they cause run. */
export async function flush(): Promise<void> {
  await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
}

/** Renders the page on a fresh fake shell; the first status load is left pending. */
export function startPage(): FakeShell {
  const shell = new FakeShell().install();
  render(<App />);
  return shell;
}

/** Renders the page and answers its first status load with `first`. */
export async function showPage(first: StatusReport): Promise<FakeShell> {
  const shell = startPage();
  shell.answer('get_status', first);
  await flush();
  return shell;
}

/** The footer's one action button. */
export function actionButton(): HTMLButtonElement {
  const footer = document.querySelector('footer');
  const button = footer?.querySelector('button');
  if (!button) throw new Error('no action button');
  return button;
}

export function progressBar(): HTMLElement | null {
  return screen.queryByRole('progressbar');
}

export function fillWidth(): string {
  const fill = screen.getByTestId('progress-fill');
  return fill.style.width;
}

/** The text of every alert region on the page (which stay in the document while empty). */
export function alertText(): string {
  return screen
    .queryAllByRole('alert')
    .map((region) => region.textContent)
    .join('');
}
