import { afterEach, beforeEach, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn() };
});

import { invoke, listen, type InvokeOptions } from '../../src/bridge';
import {
  START_LOG_ANSWER_MS,
  START_LOG_HOLD_BYTES,
  START_LOG_WAIT_MS,
  takeStatusWatch,
  watchStatus,
  watchStatusEarly,
} from '../../src/startStatus';
import { mainStatus } from './mainStatus';

let answer: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null;
let statusListener: ((payload: unknown) => void) | null;
let unlistened: number;
let logs: {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  head: (bytes: number | null) => void;
  tail: (lines: string[]) => void;
}[];

beforeEach(() => {
  answer = null;
  statusListener = null;
  unlistened = 0;
  logs = [];
  vi.mocked(invoke).mockImplementation((cmd: string, _args, options?: InvokeOptions) => {
    if (cmd === 'get_status') return new Promise((resolve, reject) => (answer = { resolve, reject }));
    if (cmd === 'session_log') {
      return new Promise((resolve, reject) =>
        logs.push({ resolve, reject, head: (bytes) => options?.onAnswer?.(bytes), tail: (lines) => void options?.onTail?.(lines) }),
      );
    }
    return new Promise(() => {});
  });
  vi.mocked(listen).mockImplementation(async (event: string, cb: (payload: never) => void) => {
    if (event === 'status') statusListener = cb as (payload: unknown) => void;
    return () => {
      unlistened++;
    };
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.clearAllMocks();
});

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

it('asks again once the event stream is subscribed, so that a status sent before it is not lost', async () => {
  // A screen other than the main one: its start answer is handed over at once.
  const wizard = (extra: Record<string, unknown>) =>
    mainStatus({ config: { ...mainStatus().config, onboarding_complete: false }, ...extra });
  const gets = () => vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === 'get_status').length;
  const cases = [
    { name: 'a newer answer is taken', again: wizard({ session: 's-2' }), broadcast: null, want: ['s1', 's-2'] },
    { name: 'the same answer draws nothing again', again: wizard({}), broadcast: null, want: ['s1'] },
    { name: 'a broadcast meanwhile wins', again: wizard({ session: 's-2' }), broadcast: wizard({ session: 's-3' }), want: ['s1', 's-3'] },
  ];
  for (const c of cases) {
    vi.mocked(invoke).mockClear();
    const watch = watchStatus();
    const seen: string[] = [];
    watch.subscribe((s) => seen.push(String(s.session)), (t) => seen.push(`failure ${t}`));
    await flush();
    answer!.resolve(wizard({}));
    await flush();
    expect(gets(), c.name).toBe(2);
    if (c.broadcast) statusListener!(c.broadcast);
    answer!.resolve(c.again);
    await flush();
    expect(seen, c.name).toEqual(c.want);
    watch.close();
  }
});

// The main screen's start answer waits for a short start log, so that the screen's first frame
// holds the feed; a long log, a slow one or none at all does not hold the screen back for long.
async function heldAnswer() {
  vi.useFakeTimers();
  const watch = watchStatus();
  const seen: unknown[] = [];
  watch.subscribe((s) => seen.push(s), (t) => seen.push(`failure ${t}`));
  const main = mainStatus();
  answer!.resolve(main);
  await vi.advanceTimersByTimeAsync(0);
  expect(logs).toHaveLength(1);
  return { watch, seen, main };
}

it.each([
  ['its log comes', () => logs[0].resolve([])],
  ['its log fails', () => logs[0].reject('журнал не прочитан')],
  ["its newest runs come ahead of it", () => logs[0].tail(['{"kind":"user","text":"привет"}', '{"kind":"run_start"}'])],
  ['the longest wait is over', () => vi.advanceTimersByTimeAsync(1)],
])('a main-screen start answer with a short log is handed over once %s', async (_, end) => {
  const { watch, seen, main } = await heldAnswer();
  logs[0].head(1000);
  await vi.advanceTimersByTimeAsync(START_LOG_WAIT_MS - 1);
  expect(seen).toEqual([]);
  await end();
  await vi.advanceTimersByTimeAsync(0);
  expect(seen).toEqual([main]);
  // Whatever ends later changes nothing.
  logs[0].resolve([]);
  await vi.advanceTimersByTimeAsync(START_LOG_WAIT_MS);
  expect(seen).toEqual([main]);
  watch.close();
});

it.each([
  ['a long log at once', 0, () => logs[0].head(START_LOG_HOLD_BYTES + 1)],
  ['a log whose answer is slow to start after the answer wait', START_LOG_ANSWER_MS - 1, () => vi.advanceTimersByTimeAsync(1)],
])('a main-screen start answer with %s is handed over', async (_, held, end) => {
  const { watch, seen, main } = await heldAnswer();
  await vi.advanceTimersByTimeAsync(held);
  expect(seen).toEqual([]);
  await end();
  await vi.advanceTimersByTimeAsync(0);
  expect(seen).toEqual([main]);
  watch.close();
});

it('a broadcast during the wait wins over the held answer, and other screens are not held', async () => {
  vi.useFakeTimers();
  const watch = watchStatus();
  const seen: unknown[] = [];
  watch.subscribe((s) => seen.push(s), (t) => seen.push(`failure ${t}`));
  answer!.resolve(mainStatus());
  await vi.advanceTimersByTimeAsync(0);
  const newer = mainStatus({ running: true });
  statusListener!(newer);
  expect(seen).toEqual([newer]);
  logs[0].resolve([]);
  await vi.advanceTimersByTimeAsync(START_LOG_WAIT_MS);
  expect(seen).toEqual([newer]);
  watch.close();

  // The first-run wizard has no log to wait for.
  const other = watchStatus();
  const shown: unknown[] = [];
  other.subscribe((s) => shown.push(s), () => {});
  const firstRun = mainStatus({ config: null } as never);
  answer!.resolve(firstRun);
  await vi.advanceTimersByTimeAsync(0);
  expect(shown).toEqual([firstRun]);
  expect(logs).toHaveLength(1);
  other.close();
});
