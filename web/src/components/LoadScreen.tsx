export function LoadScreen() {
  return (
    <div class="flex h-screen items-center justify-center text-zinc-500" role="status">
      Loading…
    </div>
  );
}
