import type { UpdateProgress } from '../bridge';
import { downloadPercent, fillWidth, progressCaption } from '../progress';

export function ProgressBlock({ progress }: { progress: UpdateProgress | null }) {
  const percent = downloadPercent(progress);
  const caption = progressCaption(progress);
  return (
    <div class="mb-3">
      <div
        class="h-2 w-full overflow-hidden rounded bg-zinc-800"
        role="progressbar"
        aria-label="Download"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
        aria-valuetext={percent === null ? caption : undefined}
      >
        <div
          class="h-full rounded bg-emerald-500 transition-[width] ease-in-out"
          style={{ width: `${fillWidth(progress)}%` }}
          data-testid="progress-fill"
        />
      </div>
      <p class="mt-1 text-xs text-zinc-500">{caption}</p>
    </div>
  );
}
