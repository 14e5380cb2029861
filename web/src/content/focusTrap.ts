// Keeping the keyboard inside a modal panel or dialog while it is open.

const FOCUSABLE = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/**
 * Handles a Tab key press so that the focus cycles among `box`'s controls: from the last to the
 * first and back, and into the box when the focus is `outside` it (on the box itself, or lost to
 * the page's body after the focused control went away).
 */
export function keepTabInside(box: HTMLElement, e: KeyboardEvent, outside: boolean): void {
  const stops = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0);
  if (stops.length === 0) {
    e.preventDefault();
    box.focus();
    return;
  }
  const active = document.activeElement;
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (e.shiftKey && (active === first || outside)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || outside)) {
    e.preventDefault();
    first.focus();
  }
}
