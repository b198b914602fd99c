import type { UpdateProgress } from './bridge';

const KIB = 1024;
const MIB = 2 ** 20;
const GIB = 2 ** 30;

/** Byte counts as the player reads them; the units are powers of two. */
export function formatSize(bytes: number): string {
  // Dividing by a power of two is exact, so toFixed and Math.round see the
  // true quotient and both round halves up.
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${Math.round(bytes / KIB)} KB`;
}

function knownTotal(progress: UpdateProgress | null): progress is UpdateProgress & { total: number } {
  return progress !== null && progress.total !== null && progress.total !== 0;
}

/**
 * Whole percent of the download, halves rounded up, never above 100; null
 * while the size of the download is unknown.
 */
export function downloadPercent(progress: UpdateProgress | null): number | null {
  if (!knownTotal(progress)) return null;
  const { downloaded, total } = progress;
  let percent: number;
  if (Number.isSafeInteger(downloaded) && Number.isSafeInteger(total) && total > 0) {
    // Exact integer rounding: floating point can land a hair off a true half
    // for archives of many gigabytes.
    const d = BigInt(downloaded);
    const t = BigInt(total);
    percent = Number((d * 200n + t) / (2n * t));
  } else {
    percent = Math.round((downloaded * 100) / total);
  }
  return Math.min(100, percent);
}

/** Width of the bar's fill, in percent of the track. */
export function fillWidth(progress: UpdateProgress | null): number {
  return downloadPercent(progress) ?? 5;
}

export function progressCaption(progress: UpdateProgress | null): string {
  if (progress === null) return 'Starting download…';
  const done = formatSize(progress.downloaded);
  return knownTotal(progress) ? `${done} of ${formatSize(progress.total)}` : done;
}

function isByteCount(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0;
}

/**
 * Accepts an event payload as progress only when it has the record's shape,
 * so a malformed event cannot break the bar.
 */
export function asProgress(payload: unknown): UpdateProgress | null {
  if (payload === null || typeof payload !== 'object') return null;
  const { downloaded, total } = payload as { downloaded?: unknown; total?: unknown };
  if (!isByteCount(downloaded)) return null;
  if (total === null || total === undefined) return { downloaded, total: null };
  if (!isByteCount(total)) return null;
  return { downloaded, total };
}
