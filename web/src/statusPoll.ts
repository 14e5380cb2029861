import { useEffect, useRef } from 'react';

export const STATUS_POLL_MS = 2000;

/**
 * While `active`, asks for a fresh status every two seconds. A tick is skipped while the previous
 * refresh has not answered, so a slow back-end never piles up requests.
 */
export function useStatusPoll(active: boolean, refresh: () => Promise<void>): void {
  const latest = useRef(refresh);
  latest.current = refresh;
  useEffect(() => {
    if (!active) return;
    let inFlight = false;
    const timer = setInterval(() => {
      if (inFlight) return;
      inFlight = true;
      latest.current().finally(() => {
        inFlight = false;
      });
    }, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [active]);
}
