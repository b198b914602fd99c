import { describe, expect, it } from 'vitest';
import { invoke, listen, NO_CHANNEL } from '../src/bridge';
import { FakeShell } from '../src/dev/fake-shell';

describe('bridge', () => {
  it('passes the command and its arguments through and resolves with the result', async () => {
    const shell = new FakeShell({ set_invite_key: () => null, get_status: () => ({ status: 'offline' }) }).install();
    await expect(invoke('set_invite_key', { key: ' k ' })).resolves.toBeNull();
    await expect(invoke('get_status')).resolves.toEqual({ status: 'offline' });
    expect(shell.calls.map(({ command, args }) => [command, args])).toEqual([
      ['set_invite_key', { key: ' k ' }],
      ['get_status', {}],
    ]);
  });

  it.each([
    ['a string, unchanged', '  no invite key stored ', '  no invite key stored '],
    ['an Error, as its message', new TypeError('bad'), 'bad'],
    ['null', null, 'null'],
    ['an array', ['a', 1], '["a",1]'],
  ])('rejects with text for %s', async (_name, error, text) => {
    new FakeShell({ play: () => Promise.reject(error) }).install();
    await expect(invoke('play')).rejects.toBe(text);
  });

  it('rejects with text when the channel throws instead of rejecting', async () => {
    const shell = new FakeShell().install();
    shell.invoke = () => {
      throw new Error('channel closed');
    };
    await expect(invoke('update')).rejects.toBe('channel closed');
  });

  it('rejects with text when there is no channel at all', async () => {
    await expect(invoke('get_status')).rejects.toBe(NO_CHANNEL);
    await expect(listen('update-progress', () => {})).rejects.toBe(NO_CHANNEL);
  });

  it('delivers events to the handler until the returned function removes it', async () => {
    const shell = new FakeShell().install();
    const seen: unknown[] = [];
    const unlisten = await listen('update-progress', (payload) => seen.push(payload));
    shell.emit('update-progress', { downloaded: 1, total: null });
    shell.emit('other-event', { downloaded: 2, total: null });
    await unlisten();
    shell.emit('update-progress', { downloaded: 3, total: null });
    expect(seen).toEqual([{ downloaded: 1, total: null }]);
    expect(shell.unlistened).toEqual([{ event: 'update-progress', id: 1 }]);
  });

  it('turns a refused registration or removal into text', async () => {
    const shell = new FakeShell().install();
    shell.unlisten = () => Promise.reject({ message: 'not allowed' });
    const unlisten = await listen('update-progress', () => {});
    await expect(unlisten()).rejects.toBe('not allowed');
    shell.listen = () => Promise.reject(new Error('denied'));
    await expect(listen('update-progress', () => {})).rejects.toBe('denied');
  });
});
