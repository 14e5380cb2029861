// The right-click menu on a file of the workspace or of a sandbox. Files are always named by
// their path relative to the workspace and a scope (a session id, or the old shared sandbox).

import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { backend } from '../backend';
import { errorText } from '../bridge';

export interface FileMenu {
  /** The pointer's position in window coordinates. */
  x: number;
  y: number;
  rel: string;
  scope: string | null;
}

export interface FileMenuState {
  menu: FileMenu | null;
  open: (event: ReactMouseEvent, rel: string, scope?: string | null) => void;
  close: () => void;
}

/** One menu per host; a file opened without a scope gets the host's. */
export function useFileMenu(defaultScope: string | null): FileMenuState {
  const [menu, setMenu] = useState<FileMenu | null>(null);
  const open = useCallback(
    (event: ReactMouseEvent, rel: string, scope?: string | null) => {
      event.preventDefault();
      event.stopPropagation();
      setMenu({ x: event.clientX, y: event.clientY, rel, scope: scope === undefined ? defaultScope : scope });
    },
    [defaultScope],
  );
  const close = useCallback(() => setMenu(null), []);
  return { menu, open, close };
}

const MENU_WIDTH = 270;
const MENU_HEIGHT = 200;
const EDGE = 8;

/** Keeps the whole menu inside the window, never closer than 8 px to its top or left edge. */
export function menuPlacement(x: number, y: number, innerWidth: number, innerHeight: number) {
  return {
    left: Math.max(EDGE, Math.min(x, innerWidth - MENU_WIDTH)),
    top: Math.max(EDGE, Math.min(y, innerHeight - MENU_HEIGHT)),
  };
}

export interface FileContextMenuProps {
  menu: FileMenu | null;
  onClose: () => void;
  onView: (menu: FileMenu) => void;
}

export function FileContextMenu({ menu, onClose, onView }: FileContextMenuProps) {
  const [error, setError] = useState('');
  const box = useRef<HTMLDivElement>(null);
  const current = useRef(menu);
  current.current = menu;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => setError(''), [menu]);

  useEffect(() => {
    if (!menu) return;
    const inside = (e: Event) => e.target instanceof Node && box.current?.contains(e.target) === true;
    const close = () => closeRef.current();
    const onPointer = (e: Event) => {
      if (!inside(e)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      // Escape belongs to the menu alone, not to a drawer it was opened from.
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    window.addEventListener('click', onPointer);
    window.addEventListener('contextmenu', onPointer);
    window.addEventListener('blur', close);
    window.addEventListener('scroll', close, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('click', onPointer);
      window.removeEventListener('contextmenu', onPointer);
      window.removeEventListener('blur', close);
      window.removeEventListener('scroll', close, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [menu]);

  if (!menu) return null;

  const run = (action: (rel: string, scope: string | null) => Promise<unknown>) => {
    const asked = menu;
    action(asked.rel, asked.scope).then(
      () => {
        if (current.current === asked) closeRef.current();
      },
      (e) => {
        if (current.current === asked) setError(errorText(e));
      },
    );
  };

  const { left, top } = menuPlacement(menu.x, menu.y, window.innerWidth, window.innerHeight);
  return createPortal(
    <div
      ref={box}
      className="ctx-menu"
      role="menu"
      style={{ left, top }}
      onClick={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          onView(menu);
          onClose();
        }}
      >
        Открыть в просмотрщике
      </button>
      <button type="button" role="menuitem" onClick={() => run(backend.fileBrowser)}>
        Открыть в браузере
      </button>
      <button type="button" role="menuitem" onClick={() => run(backend.openFile)}>
        Открыть в приложении по умолчанию
      </button>
      <button type="button" role="menuitem" onClick={() => run(backend.fileReveal)}>
        Показать в папке
      </button>
      {error && (
        <div className="err small" style={{ padding: '4px 8px', maxWidth: MENU_WIDTH - 20 }}>
          {error}
        </div>
      )}
    </div>,
    document.body,
  );
}
