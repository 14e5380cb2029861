// Keeps the newest message of a short talk in view inside its scrolling box: whole when it fits,
// otherwise from its start, so a long answer is read from its first line. The box follows its
// size (a resized window, a message that grows late) until the user scrolls it themselves; the
// next message brings it back.
//
// The box may give way down to `floor` pixels, never below what its messages need: a talk of two
// short lines keeps no empty band under it.

import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import { observeSizes } from '../observeSizes';

/** Where the box's scroll position shows `newest` best; a position past the end is clamped by the box. */
function newestTop(box: HTMLElement, newest: HTMLElement): number {
  // The visible part of the box: inside its borders and scroll bar.
  const top = box.getBoundingClientRect().top + box.clientTop;
  const bottom = top + box.clientHeight;
  const rect = newest.getBoundingClientRect();
  const startAtTop = box.scrollTop + rect.top - top;
  const endAtBottom = box.scrollTop + rect.bottom - bottom;
  return Math.max(0, Math.min(startAtTop, endAtBottom));
}

/** The height the box needs to show its messages whole: theirs, from the first one's top to the last one's bottom, with its own padding and borders. */
function wholeHeight(box: HTMLElement): number {
  const first = box.firstElementChild;
  const last = box.lastElementChild;
  if (!first || !last) return 0;
  const style = getComputedStyle(box);
  const frame = box.offsetHeight - box.clientHeight + (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
  return last.getBoundingClientRect().bottom - first.getBoundingClientRect().top + frame;
}

export function useNewestInView(box: RefObject<HTMLElement | null>, count: number, floor: number): void {
  const following = useRef(true);
  const floorNow = useRef(floor);
  floorNow.current = floor;

  const place = useRef(() => {
    const el = box.current;
    if (!el) return;
    // The page sizes every box by its border box, as this height counts.
    el.style.minHeight = `${Math.min(floorNow.current, Math.ceil(wholeHeight(el)))}px`;
    const newest = el.lastElementChild;
    if (following.current && newest instanceof HTMLElement) el.scrollTop = newestTop(el, newest);
  });

  useLayoutEffect(() => {
    following.current = true;
    place.current();
  }, [count]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    // Only the user's own scrolling lets go; the position this hook sets does not.
    const letGo = () => {
      following.current = false;
    };
    const keys = (e: KeyboardEvent) => {
      if (['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' '].includes(e.key)) letGo();
    };
    const onPointer = (e: PointerEvent) => {
      // A press on the box itself is a press on its scroll bar.
      if (e.target === el) letGo();
    };
    el.addEventListener('wheel', letGo, { passive: true });
    el.addEventListener('touchmove', letGo, { passive: true });
    el.addEventListener('keydown', keys);
    el.addEventListener('pointerdown', onPointer);
    // Placed in the next frame: a floor changed inside the observer's own callback would be a
    // size change it reports as a loop.
    let frame = 0;
    const stopObserving = observeSizes(el, () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => place.current());
    });
    return () => {
      el.removeEventListener('wheel', letGo);
      el.removeEventListener('touchmove', letGo);
      el.removeEventListener('keydown', keys);
      el.removeEventListener('pointerdown', onPointer);
      stopObserving();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [box]);
}
