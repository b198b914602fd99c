// A small in-memory launcher for `npm run dev` in a plain browser: no key
// stored at first, an update with a streamed download, then a game that
// "starts". The query string picks other situations, for example
//   ?key              a key is already stored
//   ?status=offline   the gate server cannot be reached (also launcherOutdated)
//   ?fail=status      the first status load fails
//   ?fail=update      the download breaks off half way
//   ?fail=play        the game cannot be started
//   ?unknown-size     the download announces no length

import type { StatusReport } from '../bridge';
import { EXAMPLE_StatusReport, NO_INVITE_KEY_STORED, STATUS_VALUES } from '../generated/wire';
import { FakeShell } from './fake-shell';

const LAUNCHER_VERSION = __LAUNCHER_VERSION__;
const LATEST = '0.4.2';
const ARCHIVE_BYTES = 734_003_200;
const CHANGELOG =
  'New region: the Ashen Reach.\nRebalanced early crafting costs.\nFixed a crash when leaving a party during a load screen.';

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function installSimulatedShell(): FakeShell {
  const query = new URLSearchParams(window.location.search);
  const failures = new Set(query.getAll('fail'));
  const askedStatus = query.get('status');
  const forcedStatus = STATUS_VALUES.find((status) => status === askedStatus) ?? null;
  let storedKey: string | null = query.has('key') ? 'k-simulated' : null;
  let installed: string | null = null;
  let statusLoads = 0;

  const report = (): StatusReport => {
    const offline = forcedStatus === 'offline';
    return {
      // A field this stand-in does not know yet shows the declared example.
      ...EXAMPLE_StatusReport,
      launcherVersion: LAUNCHER_VERSION,
      installedVersion: installed,
      latestVersion: offline ? null : LATEST,
      changelog: offline ? null : CHANGELOG,
      server: offline ? null : 'play.talvor.example:7777',
      hasInviteKey: storedKey !== null,
      status: forcedStatus ?? (installed === LATEST ? 'upToDate' : 'updateAvailable'),
    };
  };

  const shell = new FakeShell({
    async get_status() {
      await wait(400);
      if (failures.has('status') && statusLoads++ === 0) {
        throw 'manifest request failed: connection refused';
      }
      return report();
    },
    async set_invite_key({ key }: { key: string }) {
      await wait(300);
      const trimmed = key.trim();
      if (trimmed === '') throw 'invite key is empty';
      storedKey = trimmed;
      return null;
    },
    async update(_args: unknown, self: FakeShell) {
      if (storedKey === null) throw NO_INVITE_KEY_STORED;
      await wait(600);
      const total = query.has('unknown-size') ? null : ARCHIVE_BYTES;
      const steps = 60;
      for (let step = 0; step <= steps; step++) {
        if (failures.has('update') && step === steps / 2) {
          throw 'download failed: connection reset by peer';
        }
        self.emit('update-progress', { downloaded: Math.floor((ARCHIVE_BYTES * step) / steps), total });
        await wait(50);
      }
      await wait(500);
      installed = LATEST;
      return report();
    },
    async play() {
      await wait(700);
      if (failures.has('play')) throw 'failed to start game: permission denied';
      return null;
    },
  });
  return shell.install();
}
