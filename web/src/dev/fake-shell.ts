// A stand-in for the shell's channel with the same shape as
// `window.__TALVOR__`. Used by the page tests, the screenshot run and the
// development server; never part of the built page.
//
// Every call is recorded. A command with a handler is answered by it;
// any other call stays pending until `answer` or `fail` settles it, so a test
// decides exactly when and how each call finishes.

import type { ShellChannel } from '../bridge';

export interface FakeCall {
  command: string;
  args: unknown;
  settled: boolean;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export type FakeHandler = (args: any, shell: FakeShell) => unknown;

interface Registration {
  event: string;
  handler: (payload: unknown) => void;
}

export class FakeShell implements ShellChannel {
  readonly calls: FakeCall[] = [];
  readonly handlers: Record<string, FakeHandler> = {};
  /** While set, `listen` calls stay pending until `completeListens`. */
  holdListens = false;
  /** Every unlisten call, in order. */
  readonly unlistened: { event: string; id: number }[] = [];

  private nextId = 1;
  private readonly registrations = new Map<number, Registration>();
  private readonly heldListens: (() => void)[] = [];

  constructor(handlers: Record<string, FakeHandler> = {}) {
    Object.assign(this.handlers, handlers);
  }

  /** Makes this fake the page's channel. */
  install(target: { __TALVOR__?: ShellChannel } = window): this {
    target.__TALVOR__ = this;
    return this;
  }

  invoke(command: string, args: object): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: FakeCall = {
        command,
        args,
        settled: false,
        resolve: (value) => {
          call.settled = true;
          resolve(value);
        },
        reject: (error) => {
          call.settled = true;
          reject(error);
        },
      };
      this.calls.push(call);
      const handler = this.handlers[command];
      if (handler) {
        Promise.resolve()
          .then(() => handler(args, this))
          .then(call.resolve, call.reject);
      }
    });
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<number> {
    return new Promise((resolve) => {
      const register = () => {
        const id = this.nextId++;
        this.registrations.set(id, { event, handler });
        resolve(id);
      };
      if (this.holdListens) this.heldListens.push(register);
      else register();
    });
  }

  unlisten(event: string, id: number): Promise<void> {
    this.unlistened.push({ event, id });
    this.registrations.delete(id);
    return Promise.resolve();
  }

  /** Finishes every registration held back by `holdListens`. */
  completeListens(): void {
    this.holdListens = false;
    for (const register of this.heldListens.splice(0)) register();
  }

  /** Delivers an event to every handler registered for it. */
  emit(event: string, payload: unknown): void {
    for (const registration of [...this.registrations.values()]) {
      if (registration.event === event) registration.handler(payload);
    }
  }

  listenerCount(event: string): number {
    let count = 0;
    for (const registration of this.registrations.values()) {
      if (registration.event === event) count++;
    }
    return count;
  }

  /** Unsettled calls, oldest first, optionally of one command. */
  pending(command?: string): FakeCall[] {
    return this.calls.filter((call) => !call.settled && (command === undefined || call.command === command));
  }

  /** All calls of one command, settled or not. */
  callsOf(command: string): FakeCall[] {
    return this.calls.filter((call) => call.command === command);
  }

  /** Resolves the oldest pending call of `command`. */
  answer(command: string, value: unknown): void {
    this.oldest(command).resolve(value);
  }

  /** Rejects the oldest pending call of `command` with `error`. */
  fail(command: string, error: unknown): void {
    this.oldest(command).reject(error);
  }

  private oldest(command: string): FakeCall {
    const call = this.pending(command)[0];
    if (!call) throw new Error(`no pending ${command} call`);
    return call;
  }
}
