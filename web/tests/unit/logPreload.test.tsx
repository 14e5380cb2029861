import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), appWindow: { ...real.appWindow, onEvent: vi.fn() } };
});
vi.mock('../../src/feed/Feed', async () => ({ Feed: (await import('./preloadFixture')).FeedStub }));
vi.mock('../../src/review/ReviewPanel', () => ({ ReviewPanel: () => null }));

import { mainStatus } from './mainStatus';
import { feedTexts } from './preloadFixture';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

// Each test is a page of its own: only the first screen of a page takes the start's preload. The
// page's modules are loaded afresh, the back-end fixture with them (it drives their bridge).
async function freshPage() {
  vi.resetModules();
  const [{ preloadSessionLog, whileStartLogLoads }, { feedKey }, { WorkspaceView }, { heldPreloadBackend }] = await Promise.all([
    import('../../src/feed/logPreload'),
    import('../../src/feed/reducer'),
    import('../../src/screens/WorkspaceView'),
    import('./preloadFixture'),
  ]);
  const view = (session: string) => (
    <WorkspaceView status={mainStatus({ session })} setStatus={() => {}} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />
  );
  return {
    ...heldPreloadBackend(),
    whileStartLogLoads,
    preload: (session: string) => preloadSessionLog(feedKey('/home/me/work', session), session),
    draw: () => render(view('s1')),
    view,
  };
}

it("the start's log is asked for before the screen is drawn, once, and no event is lost or shown twice", async () => {
  const { logs, agents, removed, register, preload, draw } = await freshPage();

  preload('s1');
  expect(agents).toHaveLength(1);
  // The listener first: the log is read only once it is registered.
  await act(async () => agents[0]({ kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' }));
  expect(logs).toEqual([]);
  await act(async () => register());
  expect(logs.map((l) => l.args)).toEqual([{ id: 's1' }]);
  // Arrives after the log was asked for and before the screen exists: kept for it.
  await act(async () => agents[0]({ kind: 'run_start', session: 's1', event_id: 'p:2', model: 'm' }));

  draw();
  await act(async () => agents[0]({ kind: 'step_start', session: 's1', event_id: 'p:3', step: 1 }));
  expect(agents).toHaveLength(1);
  await act(async () =>
    logs[0].resolve([
      { kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' },
      { kind: 'run_start', session: 's1', event_id: 'p:2', model: 'm' },
    ]),
  );
  expect(feedTexts()).toEqual(['user:привет', 'run', 'step:1']);
  expect(logs).toHaveLength(1);

  // Only the start has a preload: a later one finds no taker and is not made.
  preload('s2');
  expect(agents).toHaveLength(1);
  cleanup();
  expect(removed).toEqual([1]);
});

it('a log that came before the screen is in its first drawing, with the events kept meanwhile, and is not asked for again', async () => {
  const { logs, agents, removed, register, preload, draw } = await freshPage();
  preload('s1');
  await act(async () => register());
  // One event the stored log also holds, one that came after it was read.
  await act(async () => agents[0]({ kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' }));
  await act(async () => logs[0].resolve([{ kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' }]));
  await act(async () => agents[0]({ kind: 'run_start', session: 's1', event_id: 'p:2', model: 'm' }));

  // Drawn without waiting for anything: no promise settles between the render and the check.
  act(() => {
    draw();
  });
  expect(feedTexts()).toEqual(['user:привет', 'run']);

  await act(async () => agents[0]({ kind: 'step_start', session: 's1', event_id: 'p:3', step: 1 }));
  expect(feedTexts()).toEqual(['user:привет', 'run', 'step:1']);
  expect(logs).toHaveLength(1);
  expect(agents).toHaveLength(1);
  cleanup();
  expect(removed).toEqual([1]);
});

it.each([
  ['the start preload', true],
  ["the screen's own read", false],
])("a long log's newest runs are drawn first, and the whole log, read once they are on screen, keeps their elements (%s)", async (_, preloaded) => {
  const { logs, agents, register, preload, draw } = await freshPage();
  if (preloaded) {
    preload('s1');
    await act(async () => register());
  }
  let n = 0;
  const stored = Array.from({ length: 12 }, (_, i) => [
    { kind: 'user', session: 's1', event_id: `p:${++n}`, text: `задача ${i}` },
    { kind: 'run_start', session: 's1', event_id: `p:${++n}`, model: 'm' },
    { kind: 'step_start', session: 's1', event_id: `p:${++n}`, step: 1 },
  ]).flat();
  const whole = stored.flatMap((e) => (e.kind === 'user' ? [`user:${e.text}`] : e.kind === 'run_start' ? ['run'] : ['step:1']));
  draw();
  if (!preloaded) await act(async () => register());
  expect(screen.queryByTestId('feed')).toBeNull();

  // The tail holds the last three runs and a line of the one before.
  let released = false;
  await act(async () => {
    void logs[0].options!.onTail!(stored.slice(-10).map((e) => JSON.stringify(e))).then(() => (released = true));
  });
  expect(feedTexts()).toEqual(whole.slice(-9));
  const newest = screen.getByText('user:задача 11');
  // A live event that comes meanwhile waits for the whole log.
  await act(async () => agents[0]({ kind: 'step_start', session: 's1', event_id: 'p:99', step: 2 }));
  expect(feedTexts()).toEqual(whole.slice(-9));

  await vi.waitFor(() => expect(released).toBe(true));
  await act(async () => logs[0].resolve(stored));
  expect(feedTexts()).toEqual([...whole, 'step:2']);
  expect(screen.getByText('user:задача 11')).toBe(newest);
});

it("a long log's newest runs that came before the screen are in its first drawing, and the whole log is read only after it", async () => {
  const { logs, register, preload, draw } = await freshPage();
  preload('s1');
  await act(async () => register());
  let released = false;
  void logs[0].options!.onTail!(['{"kind":"user","session":"s1","text":"привет"}', '{"kind":"run_start","session":"s1"}']).then(
    () => (released = true),
  );
  act(() => {
    draw();
  });
  expect(feedTexts()).toEqual(['user:привет', 'run']);
  for (let i = 0; i < 5; i++) await Promise.resolve();
  expect(released).toBe(false);
  await vi.waitFor(() => expect(released).toBe(true));
});

it("a long log's newest runs that come after its session was left are not drawn, and its read goes on", async () => {
  const { logs, register, draw, view } = await freshPage();
  const { rerender } = draw();
  await act(async () => register());
  rerender(view('s2'));
  let released = false;
  await act(async () => {
    void logs[0].options!.onTail!(['{"kind":"user","text":"старое"}']).then(() => (released = true));
  });
  expect(released).toBe(true);
  expect(screen.queryByText('user:старое')).toBeNull();
});

it('the work registered for the wait runs once, after the log was asked for and its answer showed events', async () => {
  const { logs, register, preload, whileStartLogLoads } = await freshPage();
  const work = vi.fn(() => expect(logs).toHaveLength(1));
  whileStartLogLoads(work);
  preload('s1');
  await new Promise((r) => setTimeout(r, 0));
  expect(work).not.toHaveBeenCalled();
  await act(async () => register());
  await new Promise((r) => setTimeout(r, 0));
  expect(work).not.toHaveBeenCalled();
  await act(async () => logs[0].options!.onAnswer!(4096));
  await new Promise((r) => setTimeout(r, 0));
  expect(work).toHaveBeenCalledTimes(1);
  // A later preload (one that replaces it) does not run it again.
  preload('s2');
  await act(async () => register());
  await act(async () => logs[1].options!.onAnswer!(4096));
  await new Promise((r) => setTimeout(r, 0));
  expect(work).toHaveBeenCalledTimes(1);
});

it.each([
  { answer: '{"ok":true,"value":[]}', runs: false },
  { answer: '{"ok":true,"value":[\n{"kind":"user","text":"а"}]}', runs: true },
])('the work waits for a log with events: $answer runs it: $runs', async ({ answer, runs }) => {
  const { logs, register, preload, whileStartLogLoads } = await freshPage();
  const work = vi.fn();
  whileStartLogLoads(work);
  preload('s1');
  await act(async () => register());
  await act(async () => logs[0].options!.onAnswer!(new TextEncoder().encode(answer).length));
  await act(async () => logs[0].resolve([]));
  await new Promise((r) => setTimeout(r, 0));
  expect(work).toHaveBeenCalledTimes(runs ? 1 : 0);
});
