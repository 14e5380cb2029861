// A start whose log has come before the main screen is drawn: the screen draws the feed at once.
// (A file of its own: only the first screen of a page takes the start's preload.)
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

it('a log that came before the screen is in its first drawing, with the events kept meanwhile, and is not asked for again', async () => {
  const { logs, agents, removed, register } = heldPreloadBackend();
  preloadSessionLog(feedKey('/home/me/work', 's1'), 's1');
  await act(async () => register());
  // One event the stored log also holds, one that came after it was read.
  await act(async () => agents[0]({ kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' }));
  await act(async () => logs[0].resolve([{ kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' }]));
  await act(async () => agents[0]({ kind: 'run_start', session: 's1', event_id: 'p:2', model: 'm' }));

  // Drawn without waiting for anything: no promise settles between the render and the check.
  act(() => {
    render(
      <WorkspaceView status={mainStatus()} setStatus={() => {}} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />,
    );
  });
  expect(feedTexts()).toEqual(['user:привет', 'run']);

  await act(async () => agents[0]({ kind: 'step_start', session: 's1', event_id: 'p:3', step: 1 }));
  expect(feedTexts()).toEqual(['user:привет', 'run', 'step:1']);
  expect(logs).toHaveLength(1);
  expect(agents).toHaveLength(1);
  cleanup();
  expect(removed).toEqual([1]);
});
