// The right-click menu on a file of the workspace or of a sandbox. Files are always named by
// their path relative to the workspace and a scope (a session id, or the old shared sandbox).

import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from 'react';
import { createPortal } from 'react-dom';
import { backend } from '../backend';
import { errorText, toAssetUrl } from '../bridge';
import { inProgramWindow } from '../composer/droppedFiles';
import { useShownPath } from '../feed/projectNames';

export interface FileMenu {
  /** The pointer's position in window coordinates. */
  x: number;
  y: number;
  rel: string;
  scope: string | null;
  /** `rel` is an entry's address as the review lists it (the drawer, the feed's file cards). */
  listed?: boolean;
}

export interface FileMenuState {
  menu: FileMenu | null;
  open: (event: ReactMouseEvent, rel: string, scope?: string | null, listed?: boolean) => void;
  close: () => void;
}

/** One menu per host; a file opened without a scope gets the host's. */
export function useFileMenu(defaultScope: string | null): FileMenuState {
  const [menu, setMenu] = useState<FileMenu | null>(null);
  const open = useCallback(
    (event: ReactMouseEvent, rel: string, scope?: string | null, listed?: boolean) => {
      event.preventDefault();
      event.stopPropagation();
      let { clientX: x, clientY: y } = event;
      // The menu key reports no pointer position; the menu then opens under the element.
      if (x === 0 && y === 0 && event.currentTarget instanceof Element) {
        const rect = event.currentTarget.getBoundingClientRect();
        x = rect.left;
        y = rect.bottom;
      }
      setMenu({ x, y, rel, scope: scope === undefined ? defaultScope : scope, ...(listed ? { listed } : {}) });
    },
    [defaultScope],
  );
  const close = useCallback(() => setMenu(null), []);
  return { menu, open, close };
}

const MENU_WIDTH = 270;
const MENU_HEIGHT = 200;
const EDGE = 8;

/**
 * Keeps the whole menu inside the window, never closer than 8 px to its top or left edge. The
 * room kept at the right and bottom is 270 by 200 px, or the menu's drawn size and 8 px when
 * that is larger (a longer item, an error line).
 */
export function menuPlacement(x: number, y: number, innerWidth: number, innerHeight: number, width = 0, height = 0) {
  return {
    left: Math.max(EDGE, Math.min(x, innerWidth - Math.max(MENU_WIDTH, width + EDGE))),
    top: Math.max(EDGE, Math.min(y, innerHeight - Math.max(MENU_HEIGHT, height + EDGE))),
  };
}

const ITEM_KEYS = new Set(['ArrowDown', 'ArrowUp', 'Home', 'End', 'Tab']);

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
  const shown = useShownPath();

  useEffect(() => setError(''), [menu]);

  // The menu takes the keyboard while it is open and gives it back to where it was when it
  // closes, unless the user put the focus somewhere else meanwhile.
  const isOpen = menu !== null;
  useEffect(() => {
    if (!isOpen) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    return () => {
      const now = document.activeElement;
      const lost = now === null || now === document.body || !now.isConnected || box.current?.contains(now) === true;
      if (lost && before?.isConnected && before !== document.body) before.focus({ preventScroll: true });
    };
  }, [isOpen]);
  useEffect(() => {
    if (menu) box.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus({ preventScroll: true });
  }, [menu]);

  // Its drawn size, measured before it is painted, keeps a wide menu off the window's edge.
  const [size, setSize] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const { width, height } = el.getBoundingClientRect();
    setSize((old) => (old.width === width && old.height === height ? old : { width, height }));
  }, [menu, error]);

  useEffect(() => {
    if (!menu) return;
    const inside = (e: Event) => e.target instanceof Node && box.current?.contains(e.target) === true;
    const close = () => closeRef.current();
    const onPointer = (e: Event) => {
      if (!inside(e)) close();
    };
    // The reader's scroll closes the menu; the feed following its own growing bottom does not.
    const onScroll = (e: Event) => {
      const t = e.target;
      if (t instanceof HTMLElement && t.dataset.ownScrollTop === String(t.scrollTop)) return;
      close();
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
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('click', onPointer);
      window.removeEventListener('contextmenu', onPointer);
      window.removeEventListener('blur', close);
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [menu]);

  if (!menu) return null;

  const run = (action: (rel: string, scope: string | null, listed?: boolean) => Promise<unknown>) => {
    const asked = menu;
    action(asked.rel, asked.scope, asked.listed).then(
      () => {
        if (current.current === asked) closeRef.current();
      },
      (e) => {
        if (current.current === asked) setError(errorText(e));
      },
    );
  };

  // Arrow keys, Home and End move among the items (Enter and Space press the focused one); Tab
  // leaves the menu, which closes it.
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (!ITEM_KEYS.has(e.key)) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Tab') {
      closeRef.current();
      return;
    }
    const items = [...(box.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next =
      e.key === 'Home'
        ? 0
        : e.key === 'End'
          ? items.length - 1
          : e.key === 'ArrowDown'
            ? (at + 1) % items.length
            : (at <= 0 ? items.length : at) - 1;
    items[next].focus();
  };

  const { left, top } = menuPlacement(menu.x, menu.y, window.innerWidth, window.innerHeight, size.width, size.height);
  return createPortal(
    <div
      ref={box}
      className="ctx-menu"
      role="menu"
      style={{ left, top }}
      onKeyDown={onKeyDown}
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
      {inProgramWindow() ? (
        <>
          <button type="button" role="menuitem" onClick={() => run(backend.fileBrowser)}>
            Открыть в браузере
          </button>
          <button type="button" role="menuitem" onClick={() => run(backend.openFile)}>
            Открыть в приложении по умолчанию
          </button>
          <button type="button" role="menuitem" onClick={() => run(backend.fileReveal)}>
            Показать в папке
          </button>
        </>
      ) : (
        // Without a window the desktop opens nothing; this browser opens the file's own address, as
        // the program gives it.
        <button
          type="button"
          role="menuitem"
          onClick={() =>
            run(async (rel, scope, listed) => {
              const abs = await backend.fileAbs(rel, scope, listed);
              window.open(toAssetUrl(abs), '_blank', 'noopener');
            })
          }
        >
          Открыть в новой вкладке
        </button>
      )}
      {error && (
        <div className="err small" style={{ padding: '4px 8px', maxWidth: MENU_WIDTH - 20 }}>
          {shown(error)}
        </div>
      )}
    </div>,
    document.body,
  );
}
