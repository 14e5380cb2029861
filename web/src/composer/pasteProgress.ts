// The line that says a pasted file is on its way. A paste that is done within a moment shows
// nothing; one that takes longer (a big file, a busy machine) names the file and its size until
// the back-end has answered, so the user knows why its chip has not come yet.

import { useCallback, useEffect, useRef, useState } from 'react';
import { formatSize } from '../labels';

/** How long a paste may take before its line is shown. */
export const PASTE_PROGRESS_DELAY_MS = 300;

export interface PasteInFlight {
  name: string;
  size: number;
}

/** The line for the pastes on their way, oldest first; null when there are none. */
export function pasteProgressText(pastes: readonly PasteInFlight[]): string | null {
  if (pastes.length === 0) return null;
  const [first] = pastes;
  const more = pastes.length > 1 ? ` и ещё ${pastes.length - 1}` : '';
  return `Вставляется «${first.name}» (${formatSize(first.size)})${more}…`;
}

export interface PasteProgress {
  line: string | null;
  /** Settles as `work` does; its line is shown while it takes longer than the delay. */
  track: <T>(paste: PasteInFlight, work: Promise<T>) => Promise<T>;
}

export function usePasteProgress(): PasteProgress {
  const [shown, setShown] = useState<PasteInFlight[]>([]);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  const track = useCallback(<T,>(paste: PasteInFlight, work: Promise<T>): Promise<T> => {
    const entry = { ...paste };
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setShown((now) => [...now, entry]);
    }, PASTE_PROGRESS_DELAY_MS);
    timers.current.add(timer);
    const done = () => {
      clearTimeout(timer);
      timers.current.delete(timer);
      setShown((now) => (now.includes(entry) ? now.filter((e) => e !== entry) : now));
    };
    work.then(done, done);
    return work;
  }, []);

  return { line: pasteProgressText(shown), track };
}
