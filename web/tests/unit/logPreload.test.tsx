import { act, cleanup, render } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), appWindow: { ...real.appWindow, onEvent: vi.fn() } };
});
vi.mock('../../src/feed/Feed', async () => ({ Feed: (await import('./preloadFixture')).FeedStub }));
vi.mock('../../src/review/ReviewPanel', () => ({ ReviewPanel: () => null }));

import { preloadSessionLog } from '../../src/feed/logPreload';
import { feedKey } from '../../src/feed/reducer';
import { WorkspaceView } from '../../src/screens/WorkspaceView';
import { mainStatus } from './mainStatus';
import { feedTexts, heldPreloadBackend } from './preloadFixture';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const status = mainStatus();

it("the start's log is asked for before the screen is drawn, once, and no event is lost or shown twice", async () => {
  const { logs, agents, removed, register } = heldPreloadBackend();

  preloadSessionLog(feedKey('/home/me/work', 's1'), 's1');
  expect(agents).toHaveLength(1);
  // The listener first: the log is read only once it is registered.
  await act(async () => agents[0]({ kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' }));
  expect(logs).toEqual([]);
  await act(async () => register());
  expect(logs.map((l) => l.args)).toEqual([{ id: 's1' }]);
  // Arrives after the log was asked for and before the screen exists: kept for it.
  await act(async () => agents[0]({ kind: 'run_start', session: 's1', event_id: 'p:2', model: 'm' }));

  render(<WorkspaceView status={status} setStatus={() => {}} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />);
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
  preloadSessionLog(feedKey('/home/me/work', 's2'), 's2');
  expect(agents).toHaveLength(1);
  cleanup();
  expect(removed).toEqual([1]);
});
