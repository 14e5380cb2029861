// The tasks panel: every session whose agent runs, the background ones included, with a way to
// open it or to stop it. A stop stays "stopping" here until the refreshed status drops the run.

import { useEffect, useMemo, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { Drawer } from '../review/Drawer';
import type { SessionInfo } from '../sessions';
import type { Status } from '../status';
import { ErrorLine } from './ErrorLine';

export interface TasksDrawerProps {
  status: Status;
  sessions: SessionInfo[];
  onOpen: (id: string) => Promise<unknown>;
  onClose: () => void;
  /** Reloads the status. */
  onRefresh: () => Promise<void>;
}

function ids(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : [];
}

export function TasksDrawer({ status, sessions, onOpen, onClose, onRefresh }: TasksDrawerProps) {
  const [error, setError] = useState('');
  const [stopList, setStopList] = useState<readonly string[]>([]);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const running = ids(status?.running_sessions);
  const stopping = new Set([...ids(status?.stopping_sessions), ...stopList]);
  const shown = typeof status?.session === 'string' ? status.session : '';
  const titles = useMemo(() => {
    const map = new Map<string, string>();
    if (Array.isArray(sessions)) for (const s of sessions) if (typeof s?.title === 'string') map.set(s.id, s.title);
    return map;
  }, [sessions]);

  const open = async (id: string) => {
    try {
      await onOpen(id);
      if (alive.current) onClose();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const stop = async (id: string) => {
    setStopList((list) => (list.includes(id) ? list : [...list, id]));
    setError('');
    try {
      await backend.stop(id);
      await onRefresh();
    } catch (e) {
      if (!alive.current) return;
      setError(errorText(e));
      setStopList((list) => list.filter((x) => x !== id));
    }
  };

  return (
    <Drawer title="Задачи" onClose={onClose}>
      <p className="muted small" style={{ marginTop: 0 }}>
        Здесь видны все работающие сессии, включая фоновые. Можно открыть переписку или остановить задачу.
      </p>
      {running.length === 0 && <p>Сейчас нет работающих задач.</p>}
      {running.length > 0 && (
        <div className="task-list">
          {running.map((id) => {
            const title = titles.get(id) || 'Задача в сессии';
            const isStopping = stopping.has(id);
            const state = isStopping ? 'Останавливается…' : id === shown ? 'Открыта сейчас' : 'Работает в фоне';
            return (
              <div key={id} className="task-card">
                <div className="ellipsis" title={title}>
                  <b>{title}</b>
                </div>
                <div className="muted small">{state}</div>
                <div className="row">
                  <button type="button" className="small-btn" onClick={() => void open(id)}>
                    Открыть сессию
                  </button>
                  <button
                    type="button"
                    className="danger small-btn"
                    disabled={isStopping}
                    onClick={() => void stop(id)}
                  >
                    {isStopping ? 'Останавливается…' : 'Остановить'}
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      )}
      <ErrorLine text={error} style={{ marginTop: 8 }} />
    </Drawer>
  );
}
