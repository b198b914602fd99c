import { afterEach, describe, expect, it, vi } from 'vitest';
import source from '../shell/bridge.js?raw';

type Message = Record<string, unknown>;
type Install = (target: object, post: (message: Message) => Promise<unknown>, token: string) => void;

interface Channel {
  invoke(command: unknown, args?: unknown): Promise<unknown>;
  listen(event: unknown, handler: (payload: unknown) => void): Promise<unknown>;
  unlisten(event: unknown, id: unknown): Promise<unknown>;
}

const EMIT = Symbol.for('talvor.emit');

// The platform's side of the channel: every posted message waits until the
// test answers it, in whatever order the test chooses.
class FakePost {
  readonly posted: { message: Message; answer(reply: unknown): void; fail(error: unknown): void }[] = [];
  readonly post = (message: Message) =>
    new Promise<unknown>((answer, fail) => {
      this.posted.push({ message: structuredClone(message), answer, fail });
    });
}

// The script exactly as the shell embeds it, called the way the shell calls it.
function install(token = 'tok-1') {
  const fake = new FakePost();
  const target: { __TALVOR__?: Channel } = {};
  (new Function(`return (${source}\n)`)() as Install)(target, fake.post, token);
  const channel = target.__TALVOR__!;
  const emit = (batch: [string, unknown][]) =>
    (channel as unknown as Record<symbol, (batch: [string, unknown][]) => void>)[EMIT]!(batch);
  return { fake, target, channel, emit };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('the injected channel', () => {
  it('is a frozen object with only the three calls, fixed on the window', () => {
    const { target, channel } = install();
    expect(Object.keys(channel)).toEqual(['invoke', 'listen', 'unlisten']);
    expect(Object.isFrozen(channel)).toBe(true);
    expect(JSON.stringify(channel)).not.toContain('tok-1');
    const descriptor = Object.getOwnPropertyDescriptor(target, '__TALVOR__')!;
    expect([descriptor.writable, descriptor.configurable, descriptor.enumerable]).toEqual([false, false, true]);
  });

  it('sends every call with the token and its operation', () => {
    const { fake, channel } = install('secret-token');
    void channel.invoke('echo', { text: 'x' });
    void channel.invoke('get_status');
    void channel.invoke(42, [1]);
    void channel.listen('tick', () => {});
    void channel.unlisten('tick', 7);
    expect(fake.posted.map((p) => p.message)).toEqual([
      { op: 'invoke', command: 'echo', args: { text: 'x' }, token: 'secret-token' },
      { op: 'invoke', command: 'get_status', args: {}, token: 'secret-token' },
      { op: 'invoke', command: '42', args: [1], token: 'secret-token' },
      { op: 'event.listen', event: 'tick', token: 'secret-token' },
      { op: 'event.unlisten', event: 'tick', id: 7, token: 'secret-token' },
    ]);
  });

  it('settles each call with its own reply, whatever the order of the replies', async () => {
    const { fake, channel } = install();
    const first = channel.invoke('a');
    const second = channel.invoke('b');
    const third = channel.invoke('c');
    fake.posted[2]!.answer({ ok: true, value: { n: 3 } });
    fake.posted[0]!.answer({ ok: false, error: 'a failed' });
    fake.posted[1]!.answer({ ok: true, value: null });
    await expect(third).resolves.toEqual({ n: 3 });
    await expect(first).rejects.toBe('a failed');
    await expect(second).resolves.toBeNull();
  });

  it.each([
    ['an error envelope', { ok: false, error: 'unknown command: x' }, 'unknown command: x'],
    ['an error envelope without text', { ok: false }, 'no answer from the launcher'],
    ['a reply that is no envelope', 'yes', 'no answer from the launcher'],
    ['no reply', null, 'no answer from the launcher'],
    ['a truthy ok that is not true', { ok: 1, value: 2 }, 'no answer from the launcher'],
  ])('rejects with text on %s', async (_name, reply, text) => {
    const { fake, channel } = install();
    const call = channel.invoke('x');
    fake.posted[0]!.answer(reply);
    await expect(call).rejects.toBe(text);
  });

  it.each([
    ['an Error, as its message', new Error('channel gone'), 'channel gone'],
    ['a string, unchanged', 'refused', 'refused'],
    ['anything else, as a string', undefined, 'undefined'],
  ])('rejects with text when posting fails with %s', async (_name, error, text) => {
    const { fake, channel } = install();
    const call = channel.invoke('x');
    fake.posted[0]!.fail(error);
    await expect(call).rejects.toBe(text);
  });

  it('hands each batch of events to the listeners of each event, in order', async () => {
    const { fake, channel, emit } = install();
    const seen: unknown[] = [];
    const ticks = channel.listen('tick', (payload) => seen.push(['tick', payload]));
    const done = channel.listen('done', (payload) => seen.push(['done', payload]));
    fake.posted[0]!.answer({ ok: true, value: 1 });
    fake.posted[1]!.answer({ ok: true, value: 2 });
    await expect(ticks).resolves.toBe(1);
    await expect(done).resolves.toBe(2);

    emit([
      ['tick', { n: 1 }],
      ['other', { n: 0 }],
      ['done', null],
      ['tick', { n: 2 }],
    ]);
    expect(seen).toEqual([
      ['tick', { n: 1 }],
      ['done', null],
      ['tick', { n: 2 }],
    ]);
  });

  it('registers a listener only once the shell has accepted it', async () => {
    const { fake, channel, emit } = install();
    const seen: unknown[] = [];
    const refused = channel.listen('tick', (payload) => seen.push(payload));
    const pending = channel.listen('tick', (payload) => seen.push(payload));
    fake.posted[0]!.answer({ ok: false, error: 'operation not permitted: event.listen' });
    await expect(refused).rejects.toBe('operation not permitted: event.listen');
    emit([['tick', 1]]);
    expect(seen).toEqual([]);
    fake.posted[1]!.answer({ ok: true, value: 5 });
    await pending;
    emit([['tick', 2]]);
    expect(seen).toEqual([2]);
  });

  it('stops delivering to a listener as soon as it is removed', async () => {
    const { fake, channel, emit } = install();
    const seen: unknown[] = [];
    const id = channel.listen('tick', (payload) => seen.push(payload));
    fake.posted[0]!.answer({ ok: true, value: 9 });
    await id;
    const removed = channel.unlisten('tick', 9);
    emit([['tick', 1]]);
    fake.posted[1]!.answer({ ok: true, value: null });
    await expect(removed).resolves.toBeUndefined();
    expect(seen).toEqual([]);
  });

  it('keeps delivering to the other listeners when one throws', async () => {
    const { fake, channel, emit } = install();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    const failing = channel.listen('tick', () => {
      throw new Error('listener broke');
    });
    const working = channel.listen('tick', (payload) => seen.push(payload));
    fake.posted[0]!.answer({ ok: true, value: 1 });
    fake.posted[1]!.answer({ ok: true, value: 2 });
    await Promise.all([failing, working]);
    emit([
      ['tick', 'a'],
      ['tick', 'b'],
    ]);
    expect(seen).toEqual(['a', 'b']);
    expect(logged).toHaveBeenCalledTimes(2);
    expect((logged.mock.calls[0]![0] as Error).message).toBe('listener broke');
  });
});
