import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { App } from '../src/App';
import { NO_CHANNEL } from '../src/bridge';
import { actionButton, alertText, flush, report, showPage, startPage } from './support';

function onLoadScreen() {
  return screen.queryByText('Loading…') !== null;
}
function onKeyScreen() {
  return screen.queryByPlaceholderText('k-xxxxxxxxxxxxxxxxxxxxxxxx') !== null;
}
function onPanel() {
  return document.querySelector('footer') !== null;
}

describe('page start and view selection', () => {
  it('shows the load screen while the first status load runs, and loads once', async () => {
    const shell = startPage();
    await flush();
    expect(onLoadScreen()).toBe(true);
    expect(screen.getByText('Loading…').textContent).toBe('Loading…');
    expect(shell.callsOf('get_status')).toHaveLength(1);
    expect(shell.callsOf('get_status')[0]?.args).toEqual({});
  });

  it.each([
    ['a stored key leads to the status panel', true, onPanel],
    ['no stored key leads to the invite-key screen', false, onKeyScreen],
  ])('%s', async (_name, hasInviteKey, expected) => {
    await showPage(report({ hasInviteKey }));
    expect(onLoadScreen()).toBe(false);
    expect(expected()).toBe(true);
  });

  it('a failed first load shows its text and Retry, which loads again', async () => {
    const shell = startPage();
    shell.fail('get_status', 'manifest fetch failed: timed out');
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('manifest fetch failed: timed out');

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    expect(onLoadScreen()).toBe(true);
    expect(shell.pending('get_status')).toHaveLength(1);

    shell.answer('get_status', report());
    await flush();
    expect(onPanel()).toBe(true);
  });

  it.each([
    ['an Error object', new Error('boom'), 'boom'],
    ['an object with a message', { message: 'gate said no' }, 'gate said no'],
    ['a plain object', { code: 7 }, '{"code":7}'],
    ['a number', 42, '42'],
    ['undefined', undefined, 'undefined'],
  ])('an error delivered as %s is shown as text', async (_name, error, text) => {
    const shell = startPage();
    shell.fail('get_status', error);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(text);
  });

  it('an empty error text counts as none: the invite-key screen is shown', async () => {
    const shell = startPage();
    shell.fail('get_status', '');
    await flush();
    expect(alertText()).toBe('');
    expect(onKeyScreen()).toBe(true);
  });

  it('without a shell channel the load fails with a readable text', async () => {
    render(<App />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(NO_CHANNEL);
  });

  it('a later failed status load changes nothing and shows its text nowhere', async () => {
    const shell = await showPage(report({ status: 'offline', latestVersion: null }));
    const before = document.body.innerHTML;

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    shell.fail('get_status', 'second load broke');
    await flush();

    expect(document.body.innerHTML).toBe(before);
    expect(document.body.textContent).not.toContain('second load broke');
  });

  it('a report without a key takes the panel back to a fresh invite-key screen', async () => {
    const shell = await showPage(report({ status: 'offline' }));
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    shell.answer('get_status', report({ hasInviteKey: false, status: 'offline' }));
    await flush();
    expect(onKeyScreen()).toBe(true);
    expect((screen.getByPlaceholderText('k-xxxxxxxxxxxxxxxxxxxxxxxx') as HTMLInputElement).value).toBe('');
  });

  it('status loads are not serialised: each writes its outcome when it ends', async () => {
    const shell = await showPage(report({ status: 'offline', latestVersion: null }));
    const retry = screen.getByRole('button', { name: 'Retry' });
    fireEvent.click(retry);
    fireEvent.click(retry);
    await flush();
    const [first, second] = shell.pending('get_status');
    expect(shell.pending('get_status')).toHaveLength(2);

    second?.resolve(report({ status: 'updateAvailable', latestVersion: '0.5.0' }));
    await flush();
    expect(actionButton().textContent).toBe('Update');

    // The older load finishes last, so its report is the one left showing.
    first?.resolve(report({ status: 'upToDate', latestVersion: '0.4.0', installedVersion: '0.4.0' }));
    await flush();
    expect(actionButton().textContent).toBe('Play');
    expect(screen.getAllByText('0.4.0')).toHaveLength(2);
  });
});
