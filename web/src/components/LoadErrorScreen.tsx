interface Props {
  error: string;
  onRetry: () => void;
}

export function LoadErrorScreen({ error, onRetry }: Props) {
  return (
    <main class="flex h-screen flex-col items-center justify-center gap-4 px-10">
      <p class="max-w-full text-center text-sm wrap-break-word text-red-400" role="alert">
        {error}
      </p>
      <button
        type="button"
        class="rounded-lg bg-zinc-800 px-6 py-2 font-semibold text-zinc-200 transition-colors hover:bg-zinc-700"
        onClick={onRetry}
      >
        Retry
      </button>
    </main>
  );
}
