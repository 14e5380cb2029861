import { describe, expect, it } from 'vitest';
import {
  UNKNOWN_VIEWPORT,
  anchorAt,
  drawnIndices,
  rowAt,
  rowTops,
  visibleRange,
} from '../../src/sidebar/windowing';

const same = (n: number, height: number) => Array.from({ length: n }, () => height);

describe('row tops', () => {
  it('stacks rows with the gap between them and ends at the last row', () => {
    expect([...rowTops([50, 70, 30], 2)]).toEqual([0, 52, 124, 154]);
    expect([...rowTops([40])]).toEqual([0, 40]);
    expect([...rowTops([])]).toEqual([0]);
  });

  it.each([
    { y: -10, row: 0 },
    { y: 0, row: 0 },
    // The gap under a row belongs to it.
    { y: 51, row: 0 },
    { y: 52, row: 1 },
    { y: 123.5, row: 1 },
    { y: 153, row: 2 },
    { y: 1e9, row: 2 },
  ])('finds the row at $y', ({ y, row }) => {
    expect(rowAt(rowTops([50, 70, 30], 2), y)).toBe(row);
  });
});

describe('the rows to draw', () => {
  // 100 rows of 50px, 52px apart: row i starts at 52 i.
  const even = rowTops(same(100, 50), 2);
  // A tall row, then short ones.
  const uneven = rowTops([300, ...same(20, 20)], 2);

  it.each([
    { name: 'the top of the list', tops: even, scroll: 0, viewport: 520, overscan: 0, range: { start: 0, end: 11 } },
    { name: 'overscan on both sides', tops: even, scroll: 1040, viewport: 520, overscan: 104, range: { start: 18, end: 33 } },
    { name: 'overscan stops at the start', tops: even, scroll: 52, viewport: 104, overscan: 300, range: { start: 0, end: 9 } },
    { name: 'the end of the list', tops: even, scroll: 4678, viewport: 520, overscan: 0, range: { start: 89, end: 100 } },
    { name: 'scrolled past the end', tops: even, scroll: 1e6, viewport: 520, overscan: 0, range: { start: 99, end: 100 } },
    { name: 'pulled above the top', tops: even, scroll: -40, viewport: 104, overscan: 0, range: { start: 0, end: 3 } },
    // A box not laid out yet counts as UNKNOWN_VIEWPORT (800px) high.
    { name: 'no viewport yet', tops: even, scroll: 0, viewport: 0, overscan: 0, range: { start: 0, end: 16 } },
    { name: 'a tall row still in view', tops: uneven, scroll: 250, viewport: 100, overscan: 0, range: { start: 0, end: 4 } },
    { name: 'past the tall row', tops: uneven, scroll: 302, viewport: 44, overscan: 0, range: { start: 1, end: 4 } },
    { name: 'an empty list', tops: rowTops([]), scroll: 0, viewport: 500, overscan: 300, range: { start: 0, end: 0 } },
  ])('$name', ({ tops, scroll, viewport, overscan, range }) => {
    expect(visibleRange(tops, scroll, viewport, overscan)).toEqual(range);
  });

  it('always covers the view, and draws no row wholly beyond the overscan', () => {
    // A fixed pseudo-random sequence: the same cases on every run.
    let seed = 7;
    const random = () => {
      seed = (seed * 16807) % 2147483647;
      return seed / 2147483647;
    };
    for (let round = 0; round < 300; round++) {
      const heights = Array.from({ length: 1 + Math.floor(random() * 300) }, () => 20 + Math.floor(random() * 120));
      const tops = rowTops(heights, 2);
      const total = tops[heights.length];
      const viewport = 50 + Math.floor(random() * 900);
      const overscan = Math.floor(random() * 400);
      const scroll = Math.floor(random() * Math.max(1, total - viewport));
      const { start, end } = visibleRange(tops, scroll, viewport, overscan);
      const bottom = (i: number) => tops[i] + heights[i];
      // The first row starts at or above the view; the last reaches its bottom (or the gap above
      // it) or is the list's last.
      expect(tops[start]).toBeLessThanOrEqual(scroll);
      expect(end === heights.length || bottom(end - 1) + 2 >= scroll + viewport).toBe(true);
      // The first drawn row reaches into the overscan, the last starts inside it.
      expect(start === 0 || bottom(start) + 2 > scroll - overscan).toBe(true);
      expect(tops[end - 1]).toBeLessThanOrEqual(scroll + viewport + overscan);
    }
  });

  it('keeps rows that must stay drawn, in list order, once each', () => {
    expect(drawnIndices({ start: 10, end: 15 }, [40, 3, -1, 12, 3, 60], 50)).toEqual([3, 10, 11, 12, 13, 14, 40]);
    expect(drawnIndices({ start: 0, end: 0 }, [-1, -1, -1], 0)).toEqual([]);
  });

  it('holds on to the row at the top of the view, except at the very top', () => {
    const tops = rowTops(same(10, 50), 2);
    expect(anchorAt(tops, 0)).toBeNull();
    expect(anchorAt(tops, 130)).toEqual({ index: 2, offset: 26 });
    expect(anchorAt(rowTops([]), 100)).toBeNull();
  });

  it('assumes a viewport of the size the fallback names', () => {
    expect(UNKNOWN_VIEWPORT).toBeGreaterThan(0);
    const tops = rowTops(same(1000, 98), 2);
    expect(visibleRange(tops, 0, 0, 0).end).toBe(Math.floor(UNKNOWN_VIEWPORT / 100) + 1);
  });
});
