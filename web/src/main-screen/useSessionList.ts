// The session list as session_list answers it. Only the latest request for the current
// workspace may change it; older answers are dropped.

import { useCallback, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';

export function useSessionList<T>(workspace: string | null, setError: (text: string) => void) {
  const [sessions, setSessions] = useState<T[]>([]);
  const [loading, setLoading] = useState(true);
  const counter = useRef(0);
  const currentWorkspace = useRef(workspace);
  currentWorkspace.current = workspace;
  const errorRef = useRef(setError);
  errorRef.current = setError;

  const reloadSessionList = useCallback(async () => {
    const call = ++counter.current;
    const forWorkspace = currentWorkspace.current;
    const latest = () => call === counter.current && forWorkspace === currentWorkspace.current;
    try {
      const answer = await backend.sessionList();
      if (!latest()) return;
      setSessions(Array.isArray(answer) ? (answer as T[]) : []);
    } catch (e) {
      if (!latest()) return;
      errorRef.current(errorText(e));
    }
    setLoading(false);
  }, []);

  return { sessions, loading, reloadSessionList };
}
