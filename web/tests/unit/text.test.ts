import { describe, expect, it } from 'vitest';
import { groupDigits, takeChars, takeUnits } from '../../src/text';

const NBSP = '\u00a0';

describe('cutting texts', () => {
  it.each([
    ['abc', 2, 'ab'],
    ['ab', 5, 'ab'],
    ['😀😀😀', 2, '😀😀'],
    ['a😀b', 2, 'a😀'],
    ['x', 0, ''],
  ])('takeChars(%j, %i) counts code points', (text, n, want) => {
    expect(takeChars(text, n)).toBe(want);
  });

  it.each([
    ['abcdef', 3, 'abc'],
    ['ab😀', 3, 'ab'],
    ['ab😀', 4, 'ab😀'],
    ['😀', 1, ''],
  ])('takeUnits(%j, %i) never ends on half a pair', (text, n, want) => {
    expect(takeUnits(text, n)).toBe(want);
  });
});

describe('Russian digit grouping', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [4096, `4${NBSP}096`],
    [131072, `131${NBSP}072`],
    [4000000, `4${NBSP}000${NBSP}000`],
    [1234.6, `1${NBSP}235`],
  ])('%d → %j', (n, want) => {
    expect(groupDigits(n)).toBe(want);
    // The browser's own Russian formatting agrees for whole numbers.
    expect(groupDigits(n)).toBe(Math.round(n).toLocaleString('ru-RU'));
  });
});
