// The bar under the header that offers a new version. It listens for as long as the main screen
// exists, hidden or not, so an offer that arrives while postponed shows the bar again.

import { memo, useEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText, listen } from '../bridge';
import { setInstalling, UPDATING_TEXT } from '../connection';
import { formatSize } from '../labels';

export interface UpdateBannerProps {
  /** True while any session has a running agent. */
  busy: boolean;
}

export interface UpdateInfo {
  version: string;
  current: string;
  notes: string;
  date: string;
}

export interface UpdateProgress {
  done: number;
  /** The package size, or null when the server gives none. */
  total: number | null;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v);
}

function toUpdateInfo(payload: unknown): UpdateInfo | null {
  if (payload === null || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  return { version: text(p.version), current: text(p.current), notes: text(p.notes), date: text(p.date) };
}

function toProgress(payload: unknown): UpdateProgress | null {
  if (payload === null || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  const done = typeof p.done === 'number' && Number.isFinite(p.done) ? p.done : 0;
  const total = typeof p.total === 'number' && Number.isFinite(p.total) ? p.total : null;
  return { done, total };
}

/** The download's state: a whole percentage when the size is known, else the bytes received. */
export function progressText(progress: UpdateProgress): string {
  if (progress.total !== null && progress.total !== 0) return `${Math.round((progress.done * 100) / progress.total)}%`;
  return formatSize(progress.done);
}

export const UpdateBanner = memo(function UpdateBanner({ busy }: UpdateBannerProps) {
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [error, setError] = useState('');
  const [postponed, setPostponed] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    let gone = false;
    const unlistens: (() => void)[] = [];
    const register = <T,>(event: string, cb: (payload: T) => void) => {
      listen<T>(event, (payload) => {
        if (!gone) cb(payload);
      }).then(
        (unlisten) => {
          if (gone) unlisten();
          else unlistens.push(unlisten);
        },
        () => {
          // No event stream: the offer simply does not appear.
        },
      );
    };
    register<unknown>('update_available', (payload) => {
      const info = toUpdateInfo(payload);
      if (!info) return;
      setUpdate(info);
      setPostponed(false);
    });
    register<unknown>('update_progress', (payload) => {
      const next = toProgress(payload);
      if (next) setProgress(next);
    });
    return () => {
      gone = true;
      alive.current = false;
      for (const unlisten of unlistens) unlisten();
    };
  }, []);

  if (!update || postponed) return null;

  const install = () => {
    setError('');
    setProgress({ done: 0, total: null });
    // On success the program ends for the installer and no answer arrives: the request fails for
    // want of a program, and the page says over everything that the update is being installed.
    setInstalling(true);
    backend.updateInstall().catch((e: unknown) => {
      const text = errorText(e);
      if (text === UPDATING_TEXT) return;
      setInstalling(false);
      if (!alive.current) return;
      setError(text);
      setProgress(null);
      // A renewed check sends the offer again when the update is still there.
      backend.updateCheck().catch(() => {});
    });
  };

  return (
    <div className="update" role="region" aria-label="Обновление">
      <div className="grow">
        <b>Доступна версия {update.version}</b> <span className="small">(у вас {update.current})</span>
        {update.notes !== '' && <div className="small notes">{update.notes}</div>}
        {progress && (
          <div className="small" role="status">
            Загрузка {progressText(progress)} — после неё приложение перезапустится
          </div>
        )}
        {error !== '' && (
          <div className="hint err" role="alert">
            {error}
          </div>
        )}
      </div>
      {!progress && (
        <>
          <button
            type="button"
            className="primary"
            disabled={busy}
            title={busy ? 'Дождитесь конца задачи' : undefined}
            onClick={install}
          >
            Обновить
          </button>
          <button type="button" className="ghost" onClick={() => setPostponed(true)}>
            Позже
          </button>
        </>
      )}
    </div>
  );
});
