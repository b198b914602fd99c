export function LoadScreen() {
  return (
    <main class="flex h-screen items-center justify-center text-zinc-500">
      <p role="status">Loading…</p>
    </main>
  );
}
