import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, type StatusReport, type UpdateProgress } from '../bridge';
import { footerButton } from '../footer';
import { INVITE_KEY_REJECTED } from '../generated/wire';
import { asProgress } from '../progress';
import { present } from '../text';
import { ProgressBlock } from './ProgressBlock';

interface Props {
  report: StatusReport;
  /** Replaces the page's current report. */
  onReport: (report: StatusReport) => void;
  /** Starts a status load without waiting for it. */
  onReload: () => void;
  /** Opens the key screen to replace a key the gate refused. */
  onNewKey: () => void;
  /** Kept in the document but not shown (while the key screen covers it). */
  hidden?: boolean;
  /** The action button takes the keyboard focus when the panel appears. */
  focusAction?: boolean;
}

const buttonStyles = {
  play: 'bg-emerald-600 enabled:hover:bg-emerald-500',
  update: 'bg-sky-600 enabled:hover:bg-sky-500',
};

export function StatusPanel({ report, onReport, onReload, onNewKey, hidden = false, focusAction = false }: Props) {
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [keyRejected, setKeyRejected] = useState(false);
  const actionButton = useRef<HTMLButtonElement>(null);
  const newKeyButton = useRef<HTMLButtonElement>(null);
  const refocus = useRef(false);
  const wasHidden = useRef(hidden);

  useEffect(() => {
    if (focusAction && actionButton.current && !actionButton.current.disabled) actionButton.current.focus();
  }, []);

  // Back from the key screen by Cancel: the focus returns to the button that
  // opened it.
  useEffect(() => {
    if (wasHidden.current && !hidden) newKeyButton.current?.focus();
    wasHidden.current = hidden;
  }, [hidden]);

  // One subscription for the panel's whole life, not one per update: events
  // that arrive between updates are kept but only drawn while updating.
  useEffect(() => {
    const registration = listen('update-progress', (payload) => {
      const next = asProgress(payload);
      if (next !== null) setProgress(next);
    });
    // A failed registration leaves nothing to remove; the bar then simply
    // waits at its starting width.
    registration.catch(() => {});
    return () => {
      // Removal has to wait for a registration that is still in flight,
      // otherwise the shell would keep a listener for a panel that is gone.
      registration.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  // The action button is disabled while busy, which drops keyboard focus;
  // give it back once the button can be used again.
  useEffect(() => {
    if (busy || !refocus.current) return;
    refocus.current = false;
    const active = document.activeElement;
    if ((active === null || active === document.body) && actionButton.current && !actionButton.current.disabled) {
      actionButton.current.focus();
    }
  }, [busy]);

  async function runUpdate() {
    setBusy(true);
    setActionError(null);
    setKeyRejected(false);
    setProgress(null);
    try {
      onReport(await invoke('update'));
    } catch (error) {
      setActionError(error as string);
      // The one error the page acts on: the gate refused the stored key,
      // which can then never succeed, so the panel offers a way to enter
      // another. Everywhere else the page shows error texts without reading
      // them.
      setKeyRejected(error === INVITE_KEY_REJECTED);
    } finally {
      setBusy(false);
      setProgress(null);
    }
  }

  async function runPlay() {
    setBusy(true);
    setActionError(null);
    setKeyRejected(false);
    try {
      await invoke('play');
    } catch (error) {
      setActionError(error as string);
      onReload();
    } finally {
      setBusy(false);
    }
  }

  const button = footerButton(report.status, busy);
  const showProgress = busy && report.status === 'updateAvailable';
  const changelog = report.changelog;

  return (
    <div class="flex h-screen flex-col text-zinc-100" hidden={hidden}>
      <header class="flex items-baseline justify-between border-b border-zinc-800 px-8 py-5">
        <h1 class="text-2xl font-bold tracking-tight">Talvor</h1>
        <span class="font-mono text-xs text-zinc-500">launcher v{report.launcherVersion}</span>
      </header>

      <main class="flex flex-1 flex-col overflow-y-auto px-8 py-6">
        <div class="grid grid-cols-2 gap-4">
          <VersionCard label="Installed" version={report.installedVersion} />
          <VersionCard label="Latest" version={report.latestVersion} />
        </div>

        {typeof changelog === 'string' && changelog !== '' && (
          <section class="mt-6 rounded-lg border border-zinc-800 bg-zinc-900 p-4" aria-labelledby="changelog-label">
            <h2 id="changelog-label" class="text-xs tracking-wide text-zinc-500 uppercase">
              What's new
            </h2>
            <p class="mt-2 text-sm leading-relaxed wrap-break-word text-zinc-300">{changelog}</p>
          </section>
        )}

        {/* The notices and the error box live in regions that stay in the
            document, so a screen reader announces each text as it appears.
            The regions take no room while empty: spacing sits on what they
            hold. */}
        <div role="status" id="outdated-notice">
          {report.status === 'launcherOutdated' && (
            <p class="mt-6 rounded-lg border border-amber-700 bg-amber-950 p-4 text-sm text-amber-300">
              A launcher update is required before you can play. Please install the latest launcher.
            </p>
          )}
        </div>

        <div role="status" id="offline-notice">
          {report.status === 'offline' && (
            <p class="mt-6 rounded-lg border border-zinc-700 bg-zinc-900 p-4 text-sm text-zinc-400 contrast-more:border-zinc-400">
              Could not reach the update server.{' '}
              <button type="button" class="rounded-sm text-emerald-400 transition-colors" onClick={onReload}>
                Retry
              </button>
            </p>
          )}
        </div>

        <div role="alert" id="action-error">
          {present(actionError) && (
            <p class="mt-6 rounded-lg border border-red-800 bg-red-950 p-4 text-sm wrap-break-word text-red-300">
              {actionError}
            </p>
          )}
        </div>

        {keyRejected && (
          <button
            ref={newKeyButton}
            type="button"
            class="mt-3 self-start rounded-lg bg-zinc-800 px-6 py-2 font-semibold text-zinc-200 transition-colors hover:bg-zinc-700"
            onClick={onNewKey}
          >
            Enter a new invite key
          </button>
        )}
      </main>

      <footer class="border-t border-zinc-800 px-8 py-6">
        {showProgress && <ProgressBlock progress={progress} />}
        <button
          ref={actionButton}
          type="button"
          disabled={!button.enabled}
          onClick={(event) => {
            refocus.current = document.activeElement === event.currentTarget;
            void (button.action === 'play' ? runPlay() : runUpdate());
          }}
          class={`w-full rounded-lg py-4 text-lg font-bold text-white transition-colors disabled:cursor-not-allowed disabled:bg-zinc-800 disabled:text-zinc-500 ${buttonStyles[button.action]}`}
        >
          {button.label}
        </button>
      </footer>
    </div>
  );
}

function VersionCard({ label, version }: { label: string; version: string | null | undefined }) {
  return (
    <div class="rounded-lg border border-zinc-800 bg-zinc-900 p-4">
      <div class="text-xs tracking-wide text-zinc-500 uppercase">{label}</div>
      <div class="mt-1 font-mono text-lg wrap-break-word">{version ?? '—'}</div>
    </div>
  );
}
