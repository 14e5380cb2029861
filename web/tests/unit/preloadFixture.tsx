// What the start-preload tests share: a feed that lists its items as text, and a back-end whose
// "agent" listeners and session_log answers the test drives by hand.
import { screen } from '@testing-library/react';
import { vi } from 'vitest';
import { appWindow, invoke, listen, type InvokeOptions } from '../../src/bridge';

export function FeedStub(props: { items: { type: string; text?: string; step?: number }[]; keyShift?: number }) {
  return (
    <ol data-testid="feed">
      {props.items.map((item, i) => (
        <li key={i - (props.keyShift ?? 0)}>{item.type === 'user' ? `user:${item.text}` : item.type === 'step' ? `step:${item.step}` : item.type}</li>
      ))}
    </ol>
  );
}

/** The feed's items as FeedStub lists them. */
export function feedTexts(): string[] {
  return [...screen.getByTestId('feed').querySelectorAll('li')].map((li) => li.textContent ?? '');
}

/**
 * session_log calls wait in `logs` with their options, other lists answer empty; each "agent" listener is kept in
 * `agents` and registered when the test calls `register()`; `removed` counts removals.
 */
export function heldPreloadBackend() {
  const logs: { args: unknown; options?: InvokeOptions; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  vi.mocked(invoke).mockImplementation(
    (cmd: string, args?: Record<string, unknown>, options?: InvokeOptions) =>
      new Promise((resolve, reject) => {
        if (cmd === 'session_log') logs.push({ args, options, resolve, reject });
        else if (cmd === 'review_list' || cmd === 'session_list') resolve([]);
      }),
  );
  const agents: ((payload: unknown) => void)[] = [];
  let registered: (() => void) | null = null;
  const removed: number[] = [];
  vi.mocked(listen).mockImplementation((event: string, cb: (payload: never) => void) => {
    if (event !== 'agent') return new Promise(() => {});
    const n = agents.push(cb as (payload: unknown) => void);
    return new Promise((resolve) => {
      registered = () => resolve(() => removed.push(n));
    });
  });
  vi.mocked(appWindow.onEvent).mockImplementation(() => new Promise(() => {}));
  return { logs, agents, removed, register: () => registered!() };
}
