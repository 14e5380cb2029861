// Command calls that wait until the test answers them, for tests that mock the bridge's `invoke`.
import { vi } from 'vitest';
import { invoke } from '../../src/bridge';

export interface Pending {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

/** Makes every `invoke` wait for the test's answer; gives the calls in the order they were made. */
export function holdInvokes(): Pending[] {
  const calls: Pending[] = [];
  vi.mocked(invoke).mockImplementation(
    (cmd: string, args?: Record<string, unknown>) =>
      new Promise((resolve, reject) => {
        calls.push({ cmd, args, resolve, reject });
      }),
  );
  return calls;
}
