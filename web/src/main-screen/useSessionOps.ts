// Switching sessions. The back-end decides which session is current: the screen asks it to open
// or create one and then takes the current session from the refreshed status. One switch at a time.

import { useCallback, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';

export interface SessionOpsInputs {
  session: string;
  refreshStatus: () => Promise<void>;
  reloadSessionList: () => Promise<void>;
  setError: (text: string) => void;
}

export function useSessionOps(inputs: SessionOpsInputs) {
  const [switching, setSwitching] = useState(false);
  const busy = useRef(false);
  const now = useRef(inputs);
  now.current = inputs;

  // Resolves true when the switch was made.
  const guarded = useCallback(async (work: () => Promise<void>): Promise<boolean> => {
    busy.current = true;
    setSwitching(true);
    try {
      await work();
      return true;
    } catch (e) {
      now.current.setError(errorText(e));
      return false;
    } finally {
      busy.current = false;
      setSwitching(false);
    }
  }, []);

  const openSession = useCallback(
    async (id: string): Promise<boolean> => {
      if (id === now.current.session || busy.current) return false;
      return guarded(async () => {
        await backend.sessionOpen(id);
        await now.current.refreshStatus();
      });
    },
    [guarded],
  );

  const newSession = useCallback(async (): Promise<boolean> => {
    if (busy.current) return false;
    return guarded(async () => {
      await backend.sessionNew();
      await now.current.refreshStatus();
      await now.current.reloadSessionList();
    });
  }, [guarded]);

  return { switching, openSession, newSession };
}
