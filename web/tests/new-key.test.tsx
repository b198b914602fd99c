import { fireEvent, screen } from '@testing-library/preact';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import type { FakeShell } from '../src/dev/fake-shell';
import { INVITE_KEY_REJECTED } from '../src/generated/wire';
import { actionButton, alertText, flush, report, showPage } from './support';

const PLACEHOLDER = 'k-xxxxxxxxxxxxxxxxxxxxxxxx';
const NEW_KEY = 'Enter a new invite key';

function newKeyButton(): HTMLButtonElement | null {
  return screen.queryByRole('button', { name: NEW_KEY }) as HTMLButtonElement | null;
}
function keyField(): HTMLInputElement | null {
  return screen.queryByPlaceholderText(PLACEHOLDER) as HTMLInputElement | null;
}
function panel(): HTMLElement {
  return document.querySelector('footer')!.parentElement!;
}

/** A panel whose update the gate refused with the given text. */
async function failedUpdate(text: unknown): Promise<FakeShell> {
  const shell = await showPage(report({ status: 'updateAvailable', latestVersion: '0.4.0' }));
  fireEvent.click(actionButton());
  shell.fail('update', text);
  await flush();
  return shell;
}

describe('a way back from a rejected key', () => {
  it.each([
    ['the exact text', INVITE_KEY_REJECTED, true],
    ['another error', 'archive digest mismatch', false],
    ['the text with more around it', `network error: ${INVITE_KEY_REJECTED}`, false],
    ['the text in other case', INVITE_KEY_REJECTED.toUpperCase(), false],
    ['the text with a trailing space', `${INVITE_KEY_REJECTED} `, false],
  ])('a failed update with %s offers a new key: %s', async (_name, text, offered) => {
    await failedUpdate(text);
    expect(alertText()).toBe(text);
    const button = newKeyButton();
    expect(button !== null).toBe(offered);
    if (button) {
      // Under the error box, before the footer's action button.
      const box = document.getElementById('action-error')!;
      expect(box.compareDocumentPosition(button) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
      expect(button.compareDocumentPosition(actionButton()) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
      expect(button.tabIndex).toBe(0);
      expect(button.disabled).toBe(false);
    }
  });

  it('a failed play with the same text offers nothing, and the next start takes the offer away', async () => {
    const shell = await failedUpdate(INVITE_KEY_REJECTED);
    expect(newKeyButton()).not.toBeNull();
    fireEvent.click(actionButton());
    await flush();
    expect(newKeyButton()).toBeNull();
    shell.answer('update', report({ status: 'upToDate' }));
    await flush();

    fireEvent.click(actionButton()); // Play
    shell.fail('play', INVITE_KEY_REJECTED);
    await flush();
    expect(alertText()).toBe(INVITE_KEY_REJECTED);
    expect(newKeyButton()).toBeNull();
  });

  it('opens an empty, focused key screen with Continue and Cancel; Cancel goes back unchanged', async () => {
    const shell = await failedUpdate(INVITE_KEY_REJECTED);
    const before = panel().innerHTML;
    fireEvent.click(newKeyButton()!);
    await flush();

    expect(keyField()?.value).toBe('');
    expect(document.activeElement).toBe(keyField());
    const buttons = screen.getAllByRole('button').map((button) => button.textContent);
    expect(buttons).toEqual(['Continue', 'Cancel']);
    expect(screen.getByText('Enter your invite key to join the alpha.')).toBeTruthy();

    fireEvent.input(keyField()!, { target: { value: 'k-typed-then-cancelled' } });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(keyField()).toBeNull();
    expect(panel().hidden).toBe(false);
    expect(panel().innerHTML).toBe(before);
    expect(document.activeElement).toBe(newKeyButton());
    expect(shell.callsOf('set_invite_key')).toHaveLength(0);
    expect(shell.callsOf('get_status')).toHaveLength(1);
  });

  it('Escape in the key screen is Cancel', async () => {
    await failedUpdate(INVITE_KEY_REJECTED);
    fireEvent.click(newKeyButton()!);
    await flush();
    fireEvent.keyDown(keyField()!, { key: 'Escape' });
    await flush();
    expect(keyField()).toBeNull();
    expect(alertText()).toBe(INVITE_KEY_REJECTED);
  });

  it('Continue saves the new key; the status load that follows returns to a fresh panel', async () => {
    const shell = await failedUpdate(INVITE_KEY_REJECTED);
    fireEvent.click(newKeyButton()!);
    await flush();
    const user = userEvent.setup();
    await user.type(keyField()!, 'k-second-key{Enter}');
    await flush();
    expect(shell.callsOf('set_invite_key').map((call) => call.args)).toEqual([{ key: 'k-second-key' }]);
    expect(screen.getByRole('button', { name: 'Saving…' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);

    shell.answer('set_invite_key', null);
    await flush();
    // Saved: the screen stays until the status load has answered.
    expect(keyField()).not.toBeNull();
    expect(shell.pending('get_status')).toHaveLength(1);
    shell.answer('get_status', report({ status: 'updateAvailable', latestVersion: '0.4.0' }));
    await flush();

    expect(keyField()).toBeNull();
    expect(alertText()).toBe('');
    expect(newKeyButton()).toBeNull();
    expect(actionButton().textContent).toBe('Update');
    expect(document.activeElement).toBe(actionButton());
    fireEvent.click(actionButton());
    expect(shell.pending('update')).toHaveLength(1);
  });

  it('a failed status load after the save still returns to the panel', async () => {
    const shell = await failedUpdate(INVITE_KEY_REJECTED);
    fireEvent.click(newKeyButton()!);
    await flush();
    fireEvent.input(keyField()!, { target: { value: 'k-second-key' } });
    fireEvent.submit(keyField()!.form!);
    shell.answer('set_invite_key', null);
    await flush();
    shell.fail('get_status', 'timed out');
    await flush();
    expect(keyField()).toBeNull();
    expect(actionButton().textContent).toBe('Update');
    expect(alertText()).toBe('');
  });

  it('a failed save stays on the screen with its text; Cancel still goes back', async () => {
    const shell = await failedUpdate(INVITE_KEY_REJECTED);
    fireEvent.click(newKeyButton()!);
    await flush();
    fireEvent.input(keyField()!, { target: { value: 'k-second-key' } });
    fireEvent.submit(keyField()!.form!);
    shell.fail('set_invite_key', 'the keyring is locked');
    await flush();
    expect(screen.getByText('the keyring is locked')).toBeTruthy();
    expect(keyField()?.value).toBe('k-second-key');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(alertText()).toBe(INVITE_KEY_REJECTED);
    expect(newKeyButton()).not.toBeNull();
  });

  it('the first key screen offers no Cancel', async () => {
    await showPage(report({ hasInviteKey: false, status: 'offline' }));
    expect(screen.getAllByRole('button').map((button) => button.textContent)).toEqual(['Continue']);
  });
});

describe('heard: live regions', () => {
  it.each([
    ['launcherOutdated', 'outdated-notice', 'status', 'A launcher update is required'],
    ['offline', 'offline-notice', 'status', 'Could not reach the update server.'],
  ] as const)('the %s notice speaks from a %s region that was there before it', async (status, id, role, text) => {
    const shell = await showPage(report({ status: 'upToDate' }));
    const region = document.getElementById(id)!;
    expect(region.getAttribute('role')).toBe(role);
    expect(region.textContent).toBe('');

    fireEvent.click(actionButton()); // Play fails, and the status load brings the notice
    shell.fail('play', 'no version installed');
    await flush();
    shell.answer('get_status', report({ status }));
    await flush();
    expect(document.getElementById(id)).toBe(region);
    expect(region.textContent).toContain(text);
  });

  it('the action error and the save error speak from alert regions', async () => {
    const shell = await showPage(report({ status: 'updateAvailable' }));
    const region = document.getElementById('action-error')!;
    expect(region.getAttribute('role')).toBe('alert');
    fireEvent.click(actionButton());
    shell.fail('update', 'network error: timed out');
    await flush();
    expect(document.getElementById('action-error')).toBe(region);
    expect(region.textContent).toBe('network error: timed out');

    const keyShell = await showPage(report({ hasInviteKey: false, status: 'offline' }));
    const saveRegion = screen.getAllByRole('alert').find((element) => element.closest('form'))!;
    expect(saveRegion.textContent).toBe('');
    fireEvent.input(keyField()!, { target: { value: 'k-a' } });
    fireEvent.submit(keyField()!.form!);
    keyShell.fail('set_invite_key', 'permission denied');
    await flush();
    expect(saveRegion.textContent).toBe('permission denied');
  });

  it('the progress bar keeps its name and value', async () => {
    const shell = await showPage(report({ status: 'updateAvailable' }));
    fireEvent.click(actionButton());
    shell.emit('update-progress', { downloaded: 512, total: 1024 });
    await flush();
    const bar = screen.getByRole('progressbar', { name: 'Download' });
    expect(bar.getAttribute('aria-valuenow')).toBe('50');
  });
});

describe('keyboard alone', () => {
  it('goes from the key to Play with typing, Enter and Tab', async () => {
    const shell = await showPage(report({ hasInviteKey: false, status: 'updateAvailable', installedVersion: null }));
    const user = userEvent.setup();
    await user.keyboard('k-keyboard-only{Enter}');
    shell.answer('set_invite_key', null);
    await flush();
    shell.answer('get_status', report({ status: 'updateAvailable', installedVersion: null }));
    await flush();

    // The panel's action button has the focus the key screen's button held.
    expect(document.activeElement).toBe(actionButton());
    await user.keyboard('{Enter}');
    expect(shell.pending('update')).toHaveLength(1);
    shell.answer('update', report({ status: 'upToDate' }));
    await flush();
    expect(actionButton().textContent).toBe('Play');
    expect(document.activeElement).toBe(actionButton());
    await user.keyboard('{Enter}');
    expect(shell.pending('play')).toHaveLength(1);
  });

  it('Tab reaches Retry, then the action button, and the new-key button before it', async () => {
    const shell = await failedUpdate(INVITE_KEY_REJECTED);
    const user = userEvent.setup();
    (document.activeElement as HTMLElement | null)?.blur();
    await user.tab();
    expect(document.activeElement).toBe(newKeyButton());
    await user.tab();
    expect(document.activeElement).toBe(actionButton());
    await user.tab({ shift: true });
    await user.keyboard('{Enter}');
    await flush();
    expect(document.activeElement).toBe(keyField());
    await user.keyboard('k-x');
    await user.tab();
    expect(document.activeElement?.textContent).toBe('Continue');
    await user.tab();
    expect(document.activeElement?.textContent).toBe('Cancel');
    await user.keyboard('{Enter}');
    await flush();
    expect(document.activeElement).toBe(newKeyButton());
    expect(shell.callsOf('set_invite_key')).toHaveLength(0);
  });

  it('Tab reaches the offline notice\'s Retry, and Enter on it loads the status', async () => {
    const shell = await showPage(report({ status: 'offline' }));
    const user = userEvent.setup();
    await user.tab();
    expect(document.activeElement?.textContent).toBe('Retry');
    await user.keyboard('{Enter}');
    expect(shell.pending('get_status')).toHaveLength(1);
  });
});
