import { fireEvent, screen } from '@testing-library/preact';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { alertText, flush, report, showPage } from './support';

const PLACEHOLDER = 'k-xxxxxxxxxxxxxxxxxxxxxxxx';

async function keyScreen() {
  const shell = await showPage(report({ hasInviteKey: false, status: 'offline' }));
  const field = screen.getByPlaceholderText(PLACEHOLDER) as HTMLInputElement;
  const button = screen.getByRole('button') as HTMLButtonElement;
  return { shell, field, button, user: userEvent.setup() };
}

describe('invite-key screen', () => {
  it('shows heading, prompt and a focused, labelled field', async () => {
    const { field, button } = await keyScreen();
    expect(screen.getByRole('heading').textContent).toBe('Talvor');
    expect(screen.getByText('Enter your invite key to join the alpha.')).toBeTruthy();
    expect(document.activeElement).toBe(field);
    expect(screen.getByLabelText('Invite key')).toBe(field);
    expect(button.textContent).toBe('Continue');
    expect(button.disabled).toBe(true);
  });

  it.each([
    ['nothing', ''],
    ['spaces', '   '],
    ['tabs and no-break spaces', '\t \u00a0\t'],
  ])('a key of %s keeps Continue disabled and Enter does nothing', async (_name, text) => {
    const { shell, field, button, user } = await keyScreen();
    if (text !== '') fireEvent.input(field, { target: { value: text } });
    expect(field.value).toBe(text);
    expect(button.disabled).toBe(true);
    await user.type(field, '{Enter}');
    await user.click(button);
    await flush();
    expect(shell.callsOf('set_invite_key')).toHaveLength(0);
  });

  it('Enter sends the key exactly as typed and shows Saving… meanwhile', async () => {
    const { shell, field, button, user } = await keyScreen();
    await user.type(field, '  k-abc def ');
    expect(button.disabled).toBe(false);
    await user.type(field, '{Enter}');
    await flush();

    expect(shell.callsOf('set_invite_key').map((call) => call.args)).toEqual([{ key: '  k-abc def ' }]);
    expect(button.textContent).toBe('Saving…');
    expect(button.disabled).toBe(true);
    // Enter while saving must not send a second time.
    await user.type(field, '{Enter}');
    expect(shell.callsOf('set_invite_key')).toHaveLength(1);
  });

  it('after a save the screen stays until a status load reports a key', async () => {
    const { shell, field, button, user } = await keyScreen();
    await user.type(field, 'k-first');
    await user.click(button);
    expect(shell.callsOf('get_status')).toHaveLength(1);

    shell.answer('set_invite_key', null);
    await flush();
    expect(shell.pending('get_status')).toHaveLength(1);
    expect(button.textContent).toBe('Continue');
    expect(field.value).toBe('k-first');

    shell.answer('get_status', report({ hasInviteKey: false }));
    await flush();
    expect(screen.getByPlaceholderText(PLACEHOLDER)).toBe(field);

    await user.click(button);
    shell.answer('set_invite_key', null);
    await flush();
    shell.answer('get_status', report({ hasInviteKey: true }));
    await flush();
    expect(screen.queryByPlaceholderText(PLACEHOLDER)).toBeNull();
    expect(document.querySelector('footer')).not.toBeNull();
  });

  it('a failed save shows its text under the button, keeps the key, and clears on the next try', async () => {
    const { shell, field, button, user } = await keyScreen();
    await user.type(field, ' k-typo');
    await user.click(button);
    shell.fail('set_invite_key', 'permission denied');
    await flush();

    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('permission denied');
    expect(button.compareDocumentPosition(alert) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(field.value).toBe(' k-typo');
    expect(button.textContent).toBe('Continue');
    expect(button.disabled).toBe(false);
    expect(shell.callsOf('get_status')).toHaveLength(1);

    await user.click(button);
    expect(alertText()).toBe('');
    expect(shell.callsOf('set_invite_key').map((call) => call.args)).toEqual([{ key: ' k-typo' }, { key: ' k-typo' }]);
  });

  it('an empty failure text shows no error', async () => {
    const { shell, field, button, user } = await keyScreen();
    await user.type(field, 'k');
    await user.click(button);
    shell.fail('set_invite_key', '');
    await flush();
    expect(alertText()).toBe('');
  });
});
