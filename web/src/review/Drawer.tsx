// The modal side panel at the window's right edge. It holds the keyboard while shown: the focus
// starts on the panel, Tab cycles among its controls, Escape closes it, and the focus goes back
// to where it was when the panel goes away.

import { useEffect, useId, useRef, type ReactNode } from 'react';
import { keepTabInside } from '../content/focusTrap';

export interface DrawerProps {
  title: string;
  onClose: () => void;
  children?: ReactNode;
}

export function Drawer({ title, onClose, children }: DrawerProps) {
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const headingId = useId();

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const box = panel.current;
      if (!box) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        closeRef.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const active = document.activeElement;
      // A control that was disabled or removed under the focus (a row just accepted) leaves the
      // focus on the page's body; from there Tab comes back into the panel, not to the page behind.
      const lost = active === null || active === document.body;
      keepTabInside(box, e, active === box || lost);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  return (
    <>
      <div className="drawer-backdrop" onClick={onClose} />
      <div ref={panel} className="drawer" role="dialog" aria-modal="true" aria-labelledby={headingId} tabIndex={-1}>
        <div className="drawer-heading">
          <h2 id={headingId} className="grow" style={{ margin: 0, fontSize: 'inherit' }}>
            {title}
          </h2>
          <button type="button" className="ghost" aria-label="Закрыть панель" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="drawer-content">{children}</div>
      </div>
    </>
  );
}
