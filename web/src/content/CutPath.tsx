// A path on one line that may not fit its place (an attachment chip, the viewer's head). The
// stylesheet can only cut a line at its end, which takes away the file's name — the part that tells
// files apart. This cuts the middle instead: the longest `cutPathMiddle` of the path that fits the
// element's width, measured in the element itself, and again whenever the space around it changes.
// A path that fits is drawn as a person reads it (names.ts), its marks and tags apart; one that must
// be cut is cut in its plain reading, where the marks are text.

import { useLayoutEffect, useRef, useState } from 'react';
import { useShownPath } from '../feed/projectNames';
import { readableName } from '../names';
import { charCount, cutPathMiddle } from '../text';
import { NameParts } from './ReadableName';

const fits = (el: HTMLElement) => el.scrollWidth <= el.clientWidth;

/**
 * Writes into `into` (`el` itself unless given) the longest middle cut of `text` for which `el` fits
 * its width (the whole text when it fits). `el` must keep to one line and hide what overflows.
 */
export function fitPathMiddle(el: HTMLElement, text: string, into: HTMLElement = el): void {
  into.textContent = text;
  if (fits(el)) return;
  let lo = 1;
  let hi = charCount(text) - 1;
  let best = cutPathMiddle(text, 1);
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const cut = cutPathMiddle(text, mid);
    into.textContent = cut;
    if (fits(el)) {
      best = cut;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  into.textContent = best;
}

export interface CutPathProps {
  /** The path as the program names it; it is shown with connected folders by their names. */
  path: string;
  className?: string;
}

export function CutPath({ path, className }: CutPathProps) {
  const readable = readableName(useShownPath()(path));
  const text = readable.text;
  const ref = useRef<HTMLSpanElement>(null);
  // An empty span of its own that React never fills: the cuts are measured in it.
  const probe = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState<{ text: string; cut: string } | null>(null);
  const shownCut = cut !== null && cut.text === text ? cut.cut : null;

  useLayoutEffect(() => {
    const el = ref.current;
    const room = probe.current;
    if (!el || !room) return;
    const fit = () => {
      const whole = el.firstElementChild instanceof HTMLElement && el.firstElementChild !== room ? el.firstElementChild : null;
      if (whole === null || fits(el)) return;
      whole.style.display = 'none';
      fitPathMiddle(el, text, room);
      const best = room.textContent ?? '';
      room.textContent = '';
      whole.style.display = '';
      setCut({ text, cut: best });
    };
    // A cut is tried whole again when the room changes; the whole path is cut when it does not fit.
    if (shownCut === null) fit();
    // The element's own width follows its text, so the room it may take is watched on its
    // container's container (the chip's row, the viewer's head). The fit runs after the observer's
    // turn: writing the text inside it would report the row's new height as a loop.
    const around = el.parentElement?.parentElement ?? el.parentElement;
    if (!around || typeof ResizeObserver === 'undefined') return;
    let width = around.clientWidth;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      if (around.clientWidth === width) return;
      width = around.clientWidth;
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => (shownCut === null ? fit() : setCut(null)));
    });
    observer.observe(around);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [text, shownCut]);

  return (
    <span ref={ref} className={className} title={text}>
      {shownCut === null ? (
        <span className="readable-name">
          <NameParts parts={readable.parts} />
        </span>
      ) : (
        <span className="readable-name">{shownCut}</span>
      )}
      <span ref={probe} className="readable-name" />
    </span>
  );
}
