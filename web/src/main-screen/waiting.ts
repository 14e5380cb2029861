// Permission requests still open in each session, counted from live events only: requests that
// were waiting before the screen started are not known here.

import type { SessionEvent } from '../feed/reducer';

/** Session id → open requests; a Map keeps the order in which sessions first entered it. */
export type WaitingAsks = ReadonlyMap<string, number>;

/** The counts after one live event; the same map when the event changes nothing. */
export function countWaiting(waiting: WaitingAsks, event: SessionEvent): WaitingAsks {
  const session = event?.session;
  if (typeof session !== 'string') return waiting;
  const count = waiting.get(session) ?? 0;
  let next: number;
  switch (event.kind) {
    case 'permission_ask':
      next = count + 1;
      break;
    case 'permission_answer':
      next = Math.max(0, count - 1);
      break;
    case 'run_end':
      next = 0;
      break;
    default:
      return waiting;
  }
  if (next === count && waiting.has(session)) return waiting;
  const copy = new Map(waiting);
  copy.set(session, next);
  return copy;
}

/** Sessions other than the current one that wait for an answer, in first-seen order. */
export function otherWaiting(waiting: WaitingAsks, current: string): string[] {
  const out: string[] = [];
  for (const [session, count] of waiting) if (session !== current && count > 0) out.push(session);
  return out;
}
