import { afterEach, beforeEach, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn() };
});

import { invoke, listen } from '../../src/bridge';
import { takeStatusWatch, watchStatusEarly } from '../../src/startStatus';
import { mainStatus } from './mainStatus';

let answer: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null;
let statusListener: ((payload: unknown) => void) | null;
let unlistened: number;

beforeEach(() => {
  answer = null;
  statusListener = null;
  unlistened = 0;
  vi.mocked(invoke).mockImplementation((cmd: string) => {
    if (cmd === 'get_status') return new Promise((resolve, reject) => (answer = { resolve, reject }));
    return new Promise(() => {});
  });
  vi.mocked(listen).mockImplementation(async (event: string, cb: (payload: never) => void) => {
    if (event === 'status') statusListener = cb as (payload: unknown) => void;
    return () => {
      unlistened++;
    };
  });
});

afterEach(() => vi.clearAllMocks());

const flush = () => new Promise((r) => setTimeout(r, 0));

it('the watch started before the screens hands over the newest status, in the order things arrived', async () => {
  watchStatusEarly();
  await flush();
  expect(vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === 'get_status')).toHaveLength(1);
  // The start answer, then a newer broadcast, both before any screen looks.
  const first = mainStatus({ session: 's-1' });
  const newer = mainStatus({ session: 's-2' });
  answer!.resolve(first);
  await flush();
  statusListener!(newer);

  const watch = takeStatusWatch();
  const seen: unknown[] = [];
  const off = watch.subscribe((s) => seen.push(s), (t) => seen.push(`failure ${t}`));
  expect(seen).toEqual([newer]);
  statusListener!(first);
  expect(seen).toEqual([newer, first]);
  off();
  watch.close();
  expect(unlistened).toBe(1);

  // Taken once: the next screen gets a watch of its own, with its own request.
  takeStatusWatch().close();
  expect(vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === 'get_status')).toHaveLength(2);
});

it('a failed start answer reaches the screen that subscribes later', async () => {
  watchStatusEarly();
  await flush();
  answer!.reject('нет связи');
  await flush();
  const watch = takeStatusWatch();
  const seen: unknown[] = [];
  watch.subscribe((s) => seen.push(s), (t) => seen.push(`failure ${t}`));
  expect(seen).toEqual(['failure нет связи']);
  watch.close();
});
