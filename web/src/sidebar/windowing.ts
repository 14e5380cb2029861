// Which rows of a long list to draw. A list of thousands of rows draws only those in and near the
// visible part of its scroll box; every row still has its place (its top), computed from the
// heights of the rows above it: measured heights where a row has been drawn, an estimate elsewhere.

/** Pixels between two rows. */
export const ROW_GAP = 2;

/** Pixels drawn beyond each edge of the visible part, so that scrolling and Tab find rows ready. */
export const OVERSCAN = 300;

/** The visible height assumed while the box has none (not laid out yet, or no layout at all). */
export const UNKNOWN_VIEWPORT = 800;

/**
 * Where every row starts: `tops[i]` is the top of row i and `tops[n]` the height of the whole list
 * (the rows and the gaps between them, no gap after the last).
 */
export function rowTops(heights: ArrayLike<number>, gap = ROW_GAP): Float64Array {
  const n = heights.length;
  const tops = new Float64Array(n + 1);
  let y = 0;
  for (let i = 0; i < n; i++) {
    tops[i] = y;
    y += heights[i] + gap;
  }
  tops[n] = n > 0 ? y - gap : 0;
  return tops;
}

/** The row at height y: the last row that starts at or above y (the first row above the list). */
export function rowAt(tops: ArrayLike<number>, y: number): number {
  const n = tops.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** Rows [start, end) to draw. */
export interface RowRange {
  start: number;
  end: number;
}

/**
 * The rows that a scroll box `viewport` pixels high, scrolled to `scrollTop`, shows, with
 * `overscan` pixels more on either side. A box of no height (not laid out) counts as
 * UNKNOWN_VIEWPORT high, so that something sensible is drawn before the first measurement.
 */
export function visibleRange(
  tops: ArrayLike<number>,
  scrollTop: number,
  viewport: number,
  overscan = OVERSCAN,
): RowRange {
  const n = tops.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  const height = viewport > 0 ? viewport : UNKNOWN_VIEWPORT;
  const top = Math.max(0, scrollTop);
  return {
    start: rowAt(tops, top - overscan),
    end: Math.min(n, rowAt(tops, top + height + overscan) + 1),
  };
}

/**
 * The indices to draw, ascending: the range plus rows that must stay drawn wherever the list is
 * scrolled (a form being filled in, the focused row); negative or out-of-list indices are ignored.
 */
export function drawnIndices(range: RowRange, kept: readonly number[], count: number): number[] {
  const out: number[] = [];
  const extra = [...new Set(kept)]
    .filter((i) => i >= 0 && i < count && (i < range.start || i >= range.end))
    .sort((a, b) => a - b);
  let k = 0;
  while (k < extra.length && extra[k] < range.start) out.push(extra[k++]);
  for (let i = range.start; i < range.end; i++) out.push(i);
  while (k < extra.length) out.push(extra[k++]);
  return out;
}

/** A row the view holds on to, and how far the scroll position lies below its top. */
export interface Anchor {
  index: number;
  offset: number;
}

/** The anchor of a scroll position: none at the very top, where the list's start stays in view. */
export function anchorAt(tops: ArrayLike<number>, scrollTop: number): Anchor | null {
  if (scrollTop <= 0 || tops.length <= 1) return null;
  const index = rowAt(tops, scrollTop);
  return { index, offset: scrollTop - tops[index] };
}
