// A <dialog> shown as a modal for as long as its component is mounted.

import { useEffect, useRef, type RefObject } from 'react';
import { keepTabInside } from './focusTrap';

/**
 * Shows `dialogRef`'s dialog as a modal while the component is mounted, above everything, also
 * above dialogs whose keyboard handling listens on the document: Escape and Tab are handled on the
 * dialog and travel no further. Escape and the browser's close request call `requestClose`; the
 * host closes the dialog by unmounting it, and the focus goes back to where it was.
 *
 * With `stayOpen`, a dialog that the browser closes on its own (a repeated close request is no
 * longer cancelable) comes back while `stayOpen()` holds, and the host is told either way.
 */
export function useModalDialog(
  dialogRef: RefObject<HTMLDialogElement | null>,
  requestClose: () => void,
  stayOpen?: () => boolean,
): void {
  const closeRef = useRef(requestClose);
  closeRef.current = requestClose;
  const stayRef = useRef(stayOpen);
  stayRef.current = stayOpen;

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const show = () => {
      if (dialog.open) return;
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    };

    const onKeyDown = (e: KeyboardEvent) => {
      // Escape while composing text only ends the composition.
      if (e.isComposing) return;
      if (e.key === 'Escape') {
        // Cancelling the keydown also keeps the browser from turning it into a close request.
        e.preventDefault();
        e.stopPropagation();
        closeRef.current();
        return;
      }
      if (e.key !== 'Tab') return;
      e.stopPropagation();
      const active = document.activeElement;
      keepTabInside(dialog, e, !(active instanceof Node) || !dialog.contains(active) || active === dialog);
    };
    // A close request that did not come through the keydown above (the focus had left the
    // dialog, or another platform gesture): the default closing is suppressed here too.
    const onCancel = (e: Event) => {
      e.preventDefault();
      closeRef.current();
    };
    const onNativeClose = () => {
      if (stayRef.current?.()) show();
      closeRef.current();
    };
    const watchClose = stayRef.current !== undefined;

    dialog.addEventListener('keydown', onKeyDown);
    dialog.addEventListener('cancel', onCancel);
    if (watchClose) dialog.addEventListener('close', onNativeClose);
    show();
    return () => {
      dialog.removeEventListener('keydown', onKeyDown);
      dialog.removeEventListener('cancel', onCancel);
      if (watchClose) dialog.removeEventListener('close', onNativeClose);
      if (dialog.open) {
        if (typeof dialog.close === 'function') dialog.close();
        else dialog.removeAttribute('open');
      }
      if (before?.isConnected) before.focus();
    };
  }, [dialogRef]);
}
