import { describe, expect, it } from 'vitest';
import { inProgramWindow } from '../../src/composer/droppedFiles';

describe('inProgramWindow', () => {
  it.each([
    // The program's window opens the page with the mark beside the token.
    ['#token=abc&window=native', true],
    ['#window=native&token=abc', true],
    // A browser opened on the printed address.
    ['#token=abc', false],
    ['', false],
    ['#token=abc&window=nativ', false],
    ['#token=window%3Dnative', false],
  ])('%s → %s', (hash, native) => {
    expect(inProgramWindow(hash)).toBe(native);
  });
});
