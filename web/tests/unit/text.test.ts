import { describe, expect, it } from 'vitest';
import { countRu, groupDigits, limitChars, pluralRu, takeChars, takeUnits } from '../../src/text';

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

describe('Russian plural forms', () => {
  const forms = ['запись', 'записи', 'записей'] as const;
  it.each([
    [0, '0 записей'],
    [1, '1 запись'],
    [2, '2 записи'],
    [4, '4 записи'],
    [5, '5 записей'],
    [11, '11 записей'],
    [12, '12 записей'],
    [14, '14 записей'],
    [21, '21 запись'],
    [22, '22 записи'],
    [25, '25 записей'],
    [101, '101 запись'],
    [111, '111 записей'],
    [1002, '1002 записи'],
  ])('countRu(%i)', (n, want) => {
    expect(countRu(n, forms)).toBe(want);
  });

  it('takes the form for 2 for a fraction', () => {
    expect(pluralRu(1.5, forms)).toBe('записи');
  });
});

describe('holding a field to a number of characters', () => {
  it.each([
    // previous, next, limit, held
    ['', 'abc', 5, 'abc'],
    ['', '😀😀😀', 3, '😀😀😀'], // six UTF-16 units, three characters: all fit
    ['', '😀😀😀😀', 3, '😀😀😀'],
    ['ab', 'a😀😀😀b', 4, 'a😀😀b'], // a paste in the middle is cut, the end stays
    ['abcd', 'abcXd', 4, 'abcd'], // full: the typed character is refused
    ['a😀', 'a😀😀', 2, 'a😀'],
    ['', 'x'.repeat(10), 4, 'xxxx'],
    ['abcdef', 'abcdefg', 4, 'abcd'], // already over: cut at its end
  ])('limitChars(%j → %j, %i)', (previous, next, limit, want) => {
    expect(limitChars(previous, next, limit)).toBe(want);
  });
});
