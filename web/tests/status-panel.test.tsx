import { act, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import type { Status, StatusReport } from '../src/bridge';
import { StatusPanel } from '../src/components/StatusPanel';
import { FakeShell } from '../src/dev/fake-shell';
import { footerButton } from '../src/footer';
import { actionButton, alertText, fillWidth, flush, progressBar, report, showPage } from './support';

const OUTDATED = 'A launcher update is required before you can play. Please install the latest launcher.';
const OFFLINE = 'Could not reach the update server.';

describe('status panel content', () => {
  it('shows the header and both versions, with a dash for a missing one', async () => {
    await showPage(report({ installedVersion: null, latestVersion: '0.4.0', status: 'updateAvailable' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Talvor');
    expect(screen.getByText('launcher v0.1.0')).toBeTruthy();
    const cards = [...document.querySelectorAll('main .grid > div')].map((card) => card.textContent);
    expect(cards).toEqual(['Installed—', 'Latest0.4.0']);
    expect(actionButton().textContent).toBe('Update');
    expect(actionButton().disabled).toBe(false);
  });

  it('treats an absent version like a null one', async () => {
    const partial = report();
    delete (partial as Partial<StatusReport>).latestVersion;
    await showPage(partial);
    const cards = [...document.querySelectorAll('main .grid > div')].map((card) => card.textContent);
    expect(cards).toEqual(['Installed0.3.0', 'Latest—']);
  });

  it.each([
    ['null', null],
    ['empty', ''],
  ])('a %s changelog hides the What\'s new card', async (_name, changelog) => {
    await showPage(report({ changelog }));
    expect(screen.queryByText("What's new")).toBeNull();
  });

  it('shows the changelog as one plain-text paragraph', async () => {
    const changelog = 'Line one\nLine two\n<b>not bold</b> <img src=x onerror=alert(1)>';
    await showPage(report({ changelog }));
    const card = screen.getByText("What's new").parentElement!;
    const paragraphs = card.querySelectorAll('p');
    expect(paragraphs).toHaveLength(1);
    expect(paragraphs[0]?.textContent).toBe(changelog);
    expect(paragraphs[0]?.children).toHaveLength(0);
    expect(card.querySelector('b, img, br')).toBeNull();
  });

  it.each([
    ['upToDate', [], 'Play'],
    ['updateAvailable', [], 'Update'],
    ['launcherOutdated', [OUTDATED], 'Play'],
    ['offline', [`${OFFLINE} Retry`], 'Play'],
    ['maintenance', [], 'Play'],
  ])('status %s shows notices %j', async (status, notices, label) => {
    // A value outside the declared four too: the page stays usable.
    await showPage(report({ status: status as Status }));
    const shown = [...document.querySelectorAll('main [role=status] > p')].map((notice) => notice.textContent);
    expect(shown).toEqual(notices);
    expect(actionButton().textContent).toBe(label);
  });

  it('the offline notice Retry starts a status load', async () => {
    const shell = await showPage(report({ status: 'offline' }));
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(shell.pending('get_status')).toHaveLength(1);
  });
});

describe('footer rule', () => {
  it.each([
    ['upToDate', false, 'play', 'Play', true],
    ['upToDate', true, 'play', 'Launching…', false],
    ['updateAvailable', false, 'update', 'Update', true],
    ['updateAvailable', true, 'update', 'Updating…', false],
    ['launcherOutdated', false, 'update', 'Play', false],
    ['launcherOutdated', true, 'update', 'Updating…', false],
    ['offline', false, 'update', 'Play', false],
    ['offline', true, 'update', 'Updating…', false],
    ['', false, 'update', 'Play', false],
    ['UpToDate', false, 'update', 'Play', false],
    ['something new', true, 'update', 'Updating…', false],
  ])('status %j, busy %s: %s button "%s", enabled %s', (status, busy, action, label, enabled) => {
    expect(footerButton(status as Status, busy)).toEqual({ action, label, enabled });
  });

  it.each([
    ['upToDate', 'Play', 'bg-emerald-600', false, 'Launching…'],
    ['updateAvailable', 'Update', 'bg-sky-600', false, 'Updating…'],
    ['launcherOutdated', 'Play', 'bg-sky-600', true, null],
    ['offline', 'Play', 'bg-sky-600', true, null],
    ['unknownValue', 'Play', 'bg-sky-600', true, null],
  ])('renders %s as "%s" (%s), disabled %s, busy label %s', async (status, label, colour, disabled, busyLabel) => {
    const shell = await showPage(report({ status: status as Status }));
    const button = actionButton();
    expect(document.querySelectorAll('footer button')).toHaveLength(1);
    expect(button.textContent).toBe(label);
    expect(button.classList.contains(colour)).toBe(true);
    expect(button.disabled).toBe(disabled);
    fireEvent.click(button);
    await flush();
    if (busyLabel === null) {
      expect(shell.calls.map((call) => call.command)).toEqual(['get_status']);
    } else {
      expect(button.textContent).toBe(busyLabel);
      expect(button.disabled).toBe(true);
    }
  });

  it('a status that turns offline during a launch shows the grey button as Updating…', async () => {
    const shell = await showPage(report({ status: 'upToDate' }));
    // A failed launch leaves a status load running; a second launch starts
    // before that load returns.
    fireEvent.click(actionButton());
    shell.fail('play', 'game exited');
    await flush();
    fireEvent.click(actionButton());
    shell.answer('get_status', report({ status: 'offline' }));
    await flush();
    expect(actionButton().textContent).toBe('Updating…');
    expect(actionButton().disabled).toBe(true);
    expect(actionButton().classList.contains('bg-sky-600')).toBe(true);
  });
});

describe('update', () => {
  it('draws the progress while busy and replaces the report when done', async () => {
    const shell = await showPage(report({ installedVersion: null, latestVersion: '0.4.0', status: 'updateAvailable' }));
    expect(progressBar()).toBeNull();

    fireEvent.click(actionButton());
    await flush();
    expect(shell.callsOf('update').map((call) => call.args)).toEqual([{}]);
    expect(fillWidth()).toBe('5%');
    expect(screen.getByText('Starting download…')).toBeTruthy();
    expect(progressBar()?.getAttribute('aria-valuenow')).toBeNull();
    expect(progressBar()?.getAttribute('aria-valuetext')).toBe('Starting download…');

    const steps: [object, string, string][] = [
      [{ downloaded: 0, total: 2_097_152 }, '0%', '0 KB of 2.0 MB'],
      [{ downloaded: 1_048_576, total: 2_097_152 }, '50%', '1.0 MB of 2.0 MB'],
      [{ downloaded: 3_145_728, total: 2_097_152 }, '100%', '3.0 MB of 2.0 MB'],
      [{ downloaded: 1_048_576, total: null }, '5%', '1.0 MB'],
      [{ downloaded: 1_048_576, total: 0 }, '5%', '1.0 MB'],
    ];
    for (const [payload, width, caption] of steps) {
      shell.emit('update-progress', payload);
      await flush();
      expect(fillWidth()).toBe(width);
      expect(screen.getByText(caption)).toBeTruthy();
    }
    shell.emit('update-progress', { downloaded: 1_048_576, total: 2_097_152 });
    await flush();
    expect(progressBar()?.getAttribute('aria-valuenow')).toBe('50');

    shell.answer('update', report({ installedVersion: '0.4.0', latestVersion: '0.4.0', status: 'upToDate' }));
    await flush();
    expect(progressBar()).toBeNull();
    expect(actionButton().textContent).toBe('Play');
    expect(screen.getAllByText('0.4.0')).toHaveLength(2);
    expect(shell.callsOf('get_status')).toHaveLength(1);
  });

  it('clears the progress when an update starts and when it returns', async () => {
    const shell = await showPage(report({ status: 'updateAvailable' }));
    // Events that arrive while nothing runs are kept but not drawn.
    shell.emit('update-progress', { downloaded: 1024, total: 2048 });
    await flush();
    expect(progressBar()).toBeNull();

    fireEvent.click(actionButton());
    await flush();
    expect(fillWidth()).toBe('5%');
    shell.emit('update-progress', { downloaded: 1024, total: 2048 });
    await flush();
    expect(fillWidth()).toBe('50%');

    // The report stays updateAvailable, so the next update starts from scratch.
    shell.answer('update', report({ status: 'updateAvailable' }));
    await flush();
    fireEvent.click(actionButton());
    await flush();
    expect(fillWidth()).toBe('5%');
    expect(screen.getByText('Starting download…')).toBeTruthy();
  });

  it('a failed update shows its error without a status load, and the next start clears it', async () => {
    const shell = await showPage(report({ status: 'updateAvailable' }));
    fireEvent.click(actionButton());
    shell.fail('update', 'archive digest mismatch');
    await flush();

    expect(screen.getByRole('alert').textContent).toBe('archive digest mismatch');
    expect(actionButton().textContent).toBe('Update');
    expect(actionButton().disabled).toBe(false);
    expect(progressBar()).toBeNull();
    expect(shell.callsOf('get_status')).toHaveLength(1);

    fireEvent.click(actionButton());
    await flush();
    expect(alertText()).toBe('');
  });
});

describe('play', () => {
  it('a failed play shows its error and refreshes the status', async () => {
    const shell = await showPage(report({ status: 'upToDate' }));
    fireEvent.click(actionButton());
    await flush();
    expect(actionButton().textContent).toBe('Launching…');
    expect(progressBar()).toBeNull();

    shell.fail('play', 'no version installed');
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('no version installed');
    expect(actionButton().textContent).toBe('Play');
    expect(shell.pending('get_status')).toHaveLength(1);

    // The refreshed report replaces the old one; the error stays until the
    // next action starts.
    shell.answer('get_status', report({ status: 'updateAvailable', installedVersion: null }));
    await flush();
    expect(actionButton().textContent).toBe('Update');
    expect(screen.getByRole('alert').textContent).toBe('no version installed');
    fireEvent.click(actionButton());
    await flush();
    expect(alertText()).toBe('');
  });

  it('a successful play keeps the report and loads nothing', async () => {
    const shell = await showPage(report({ status: 'upToDate' }));
    const before = document.body.innerHTML;
    fireEvent.click(actionButton());
    shell.answer('play', null);
    await flush();
    expect(shell.calls.map((call) => call.command)).toEqual(['get_status', 'play']);
    expect(document.body.innerHTML).toBe(before);
  });

  it('a status load does not clear the action error', async () => {
    const shell = await showPage(report({ status: 'offline' }));
    // Reach an error first: only play can fail from a state where Retry exists
    // once the report turns offline afterwards.
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    shell.answer('get_status', report({ status: 'upToDate' }));
    await flush();
    fireEvent.click(actionButton());
    shell.fail('play', 'cannot verify current version: offline');
    await flush();
    shell.answer('get_status', report({ status: 'offline' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('cannot verify current version: offline');

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    shell.answer('get_status', report({ status: 'offline' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('cannot verify current version: offline');
  });
});

describe('update-progress subscription', () => {
  function mountPanel(shell: FakeShell, status: Status = 'updateAvailable') {
    shell.install();
    return render(<StatusPanel report={report({ status })} onReport={() => {}} onReload={() => {}} onNewKey={() => {}} />);
  }

  it('registers once for the panel\'s life and removes the listener when the panel goes away', async () => {
    const shell = new FakeShell();
    const view = mountPanel(shell);
    await flush();
    expect(shell.listenerCount('update-progress')).toBe(1);

    // Updates and new reports do not add or drop the subscription.
    fireEvent.click(actionButton());
    shell.fail('update', 'network down');
    await flush();
    view.rerender(<StatusPanel report={report({ status: 'upToDate' })} onReport={() => {}} onReload={() => {}} onNewKey={() => {}} />);
    await flush();
    expect(shell.listenerCount('update-progress')).toBe(1);
    expect(shell.unlistened).toEqual([]);

    act(() => view.unmount());
    await flush();
    expect(shell.listenerCount('update-progress')).toBe(0);
    expect(shell.unlistened).toEqual([{ event: 'update-progress', id: 1 }]);
  });

  it('removes the listener once a registration still pending at unmount completes', async () => {
    const shell = new FakeShell();
    shell.holdListens = true;
    const view = mountPanel(shell);
    await flush();
    act(() => view.unmount());
    await flush();
    expect(shell.unlistened).toEqual([]);

    shell.completeListens();
    await flush();
    expect(shell.unlistened).toEqual([{ event: 'update-progress', id: 1 }]);
    expect(shell.listenerCount('update-progress')).toBe(0);
  });

  it('the page drops the listener when the panel gives way to the invite-key screen', async () => {
    const shell = await showPage(report({ status: 'offline' }));
    expect(shell.listenerCount('update-progress')).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    shell.answer('get_status', report({ hasInviteKey: false }));
    await flush();
    expect(shell.listenerCount('update-progress')).toBe(0);
  });

  it('a refused registration does not break the panel', async () => {
    const shell = new FakeShell();
    shell.listen = () => Promise.reject('operation not allowed');
    mountPanel(shell);
    fireEvent.click(actionButton());
    await flush();
    expect(screen.getByText('Starting download…')).toBeTruthy();
    expect(alertText()).toBe('');
  });
});
