import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { present } from '../text';

interface Props {
  /** Called after the shell has stored the key; starts a status load. */
  onSaved: () => void;
  /**
   * Offered when the screen was opened from the status panel to replace a
   * stored key: adds a Cancel button that goes back to the panel.
   */
  onCancel?: () => void;
}

const secondaryButton =
  'mt-3 rounded-lg bg-zinc-800 px-4 py-3 font-semibold text-zinc-200 transition-colors enabled:hover:bg-zinc-700 disabled:cursor-not-allowed disabled:text-zinc-500';

export function InviteKeyScreen({ onSaved, onCancel }: Props) {
  const [keyText, setKeyText] = useState('');
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => field.current?.focus(), []);

  const canSubmit = !saving && keyText.trim() !== '';

  async function submit(event: Event) {
    event.preventDefault();
    if (!canSubmit) return;
    setSaveError(null);
    setSaving(true);
    try {
      // Sent exactly as typed: trimming is the shell's job, so what it stores
      // and what it checks are the same thing.
      await invoke('set_invite_key', { key: keyText });
      onSaved();
    } catch (error) {
      setSaveError(error as string);
    } finally {
      setSaving(false);
      // Pressing the button disabled it and took keyboard focus away; hand it
      // back to the field so the key can be corrected or sent again.
      if (document.activeElement === null || document.activeElement === document.body) {
        field.current?.focus();
      }
    }
  }

  function keyDown(event: KeyboardEvent) {
    if (event.key === 'Escape' && onCancel && !saving) {
      event.preventDefault();
      onCancel();
    }
  }

  const hasError = present(saveError);

  return (
    <main class="flex h-screen flex-col items-center justify-center gap-8 px-10" onKeyDown={keyDown}>
      <div class="text-center">
        <h1 class="text-3xl font-bold tracking-tight">Talvor</h1>
        <p class="mt-2 text-sm text-zinc-400">Enter your invite key to join the alpha.</p>
      </div>
      <form class="flex w-full max-w-sm flex-col" onSubmit={submit}>
        <label for="invite-key" class="sr-only">
          Invite key
        </label>
        <input
          ref={field}
          id="invite-key"
          type="text"
          value={keyText}
          onInput={(event) => setKeyText(event.currentTarget.value)}
          placeholder="k-xxxxxxxxxxxxxxxxxxxxxxxx"
          spellcheck={false}
          autocomplete="off"
          autocapitalize="off"
          aria-invalid={hasError}
          aria-describedby={hasError ? 'invite-key-error' : undefined}
          class="rounded-lg border border-zinc-700 bg-zinc-900 px-4 py-3 font-mono text-sm outline-none placeholder:text-zinc-600 focus:border-emerald-500 contrast-more:border-zinc-400 contrast-more:focus:border-emerald-500 contrast-more:focus-visible:outline-2 contrast-more:focus-visible:outline-offset-2 contrast-more:focus-visible:outline-emerald-400"
        />
        <button
          type="submit"
          disabled={!canSubmit}
          class="mt-3 rounded-lg bg-emerald-600 px-4 py-3 font-semibold text-white transition-colors enabled:hover:bg-emerald-500 disabled:cursor-not-allowed disabled:bg-zinc-800 disabled:text-zinc-500"
        >
          {saving ? 'Saving…' : 'Continue'}
        </button>
        {onCancel && (
          <button type="button" disabled={saving} class={secondaryButton} onClick={onCancel}>
            Cancel
          </button>
        )}
        {/* Always in the document, so a screen reader announces the text
            when it arrives rather than missing a region that just appeared. */}
        <div role="alert">
          {hasError && (
            <p id="invite-key-error" class="mt-3 text-sm wrap-break-word text-red-400">
              {saveError}
            </p>
          )}
        </div>
      </form>
    </main>
  );
}
