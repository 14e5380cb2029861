// Back to the page (its window focused, its tab shown again, the desktop window activated): the
// status is asked anew, so that a workspace folder moved away meanwhile is said before the user acts,
// and one moved back goes back to work without being chosen again.

import { useEffect, useRef } from 'react';
import { appWindow, type Unlisten } from '../bridge';

export function useRefreshOnReturn(refreshStatus: () => Promise<void>): void {
  const refreshNow = useRef(refreshStatus);
  refreshNow.current = refreshStatus;
  useEffect(() => {
    // A tab shown again fires both events, and focus also comes back from every widget frame: one
    // question at a time is enough.
    let asking = false;
    const back = () => {
      if (asking || document.visibilityState !== 'visible') return;
      asking = true;
      void Promise.resolve(refreshNow.current()).finally(() => {
        asking = false;
      });
    };
    window.addEventListener('focus', back);
    document.addEventListener('visibilitychange', back);
    // The desktop window tells its activation on the event stream as well, so the page hears it
    // whether or not the web view passes it on as a focus event.
    let alive = true;
    let off: Unlisten | null = null;
    appWindow
      .onEvent<unknown>((event) => {
        const e = event as { type?: unknown; focused?: unknown } | null;
        if (alive && e?.type === 'focus' && e.focused === true) back();
      })
      .then(
        (unlisten) => {
          if (alive) off = unlisten;
          else unlisten();
        },
        () => {
          // Without the event stream the page's own focus events still serve.
        },
      );
    return () => {
      alive = false;
      off?.();
      window.removeEventListener('focus', back);
      document.removeEventListener('visibilitychange', back);
    };
  }, []);
}
