// The page's only way to the launcher shell. The shell injects
// `window.__TALVOR__` before this script runs; everything else on the page
// goes through the typed functions below.

import type { Events, StatusReport } from './generated/wire';

// The records and events that cross the channel are declared in
// wire/records.schema.json.
export type { CommandError, Events, Status, StatusReport, UpdateProgress } from './generated/wire';

export interface Commands {
  get_status: { args: Record<string, never>; result: StatusReport };
  set_invite_key: { args: { key: string }; result: null };
  update: { args: Record<string, never>; result: StatusReport };
  play: { args: Record<string, never>; result: null };
}

export type Command = keyof Commands;
export type EventName = keyof Events;

/** The object the shell injects as `window.__TALVOR__`. */
export interface ShellChannel {
  invoke(command: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __TALVOR__?: ShellChannel;
  }
}

export const NO_CHANNEL = 'the launcher shell is not available';

/** Turns whatever a failed call delivered into the text shown to the player. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object') {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string') return message;
    try {
      const json = JSON.stringify(error);
      if (json !== undefined) return json;
    } catch {
      // Cyclic or otherwise unserialisable: fall through to String().
    }
  }
  return String(error);
}

function channel(): ShellChannel {
  const shell = window.__TALVOR__;
  if (!shell) throw NO_CHANNEL;
  return shell;
}

/** Calls a shell command; rejects with the error text (always a string). */
export async function invoke<C extends Command>(
  command: C,
  ...rest: Commands[C]['args'] extends Record<string, never>
    ? [args?: Commands[C]['args']]
    : [args: Commands[C]['args']]
): Promise<Commands[C]['result']> {
  try {
    return (await channel().invoke(command, rest[0] ?? {})) as Commands[C]['result'];
  } catch (error) {
    throw errorText(error);
  }
}

/**
 * Registers a handler for a shell event. Resolves, once the shell has
 * registered it, with the function that removes it again.
 */
export async function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<() => Promise<void>> {
  try {
    const shell = channel();
    const id = await shell.listen(event, (payload) => handler(payload as Events[E]));
    return async () => {
      try {
        await shell.unlisten(event, id);
      } catch (error) {
        throw errorText(error);
      }
    };
  } catch (error) {
    throw errorText(error);
  }
}
