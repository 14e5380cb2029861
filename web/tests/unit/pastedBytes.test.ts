import { describe, expect, it } from 'vitest';

import { pastedBytes } from '../../src/composer/pastedBytes';

// The platform's plain encoder over a binary string is the reference.
const reference = (bytes: Uint8Array) => {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
};

describe('pasted bytes', () => {
  it('travel whole as standard padded base64 when they fit', async () => {
    for (const n of [0, 1, 2, 3, 4, 5, 100_003]) {
      const bytes = new Uint8Array(n).map((_, i) => (i * 2654435761) >>> 13);
      expect(await pastedBytes(new Blob([bytes]), 100_003), `length ${n}`).toEqual({ data: reference(bytes) });
    }
  });

  it('of a bigger paste only the beginning travels, with the whole size', async () => {
    const bytes = new Uint8Array([0, 255, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(await pastedBytes(new Blob([bytes]), 4)).toEqual({ data: reference(bytes.subarray(0, 4)), size: 10 });
  });
});
