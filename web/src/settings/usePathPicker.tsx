// Choosing a path: the native picker where the program has a window, the page's own browser where
// it has none. The back-end's picker answers "Нет экрана для окна выбора" exactly when no native
// dialog can be shown; that answer, and only that one, opens the browser in the page.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { FolderBrowser, type PickKind } from './FolderBrowser';

export const NO_SCREEN_FOR_PICKER = 'Нет экрана для окна выбора';

interface Open {
  kind: PickKind;
  resolve: (path: string | null) => void;
}

export interface PathPicker {
  /** The chosen path, or null when the user cancelled. Rejects with the picker's failure text. */
  pick: (kind: PickKind) => Promise<string | null>;
  /** The page's browser while it is open; the host renders it where it likes. */
  browser: ReactNode;
}

export function usePathPicker(): PathPicker {
  const [open, setOpen] = useState<Open | null>(null);
  const openRef = useRef<Open | null>(null);
  openRef.current = open;

  // A host that goes away with the browser open answers its pick as cancelled.
  useEffect(() => () => openRef.current?.resolve(null), []);

  const pick = useCallback(async (kind: PickKind) => {
    try {
      return await (kind === 'folder' ? backend.pickFolder() : backend.pickFile());
    } catch (e) {
      if (errorText(e) !== NO_SCREEN_FOR_PICKER) throw e;
    }
    openRef.current?.resolve(null);
    return new Promise<string | null>((resolve) => setOpen({ kind, resolve }));
  }, []);

  const finish = (path: string | null) => {
    open?.resolve(path);
    setOpen(null);
  };

  const browser = open && (
    <FolderBrowser kind={open.kind} onChoose={(path) => finish(path)} onCancel={() => finish(null)} />
  );
  return { pick, browser };
}
