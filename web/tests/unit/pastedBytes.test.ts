import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(async () => 'invoked'), invokeBytes: vi.fn(async () => 'sent') };
});

import { invoke, invokeBytes } from '../../src/bridge';
import { importPasted, PASTE_LIMIT } from '../../src/composer/pastedBytes';

afterEach(() => vi.clearAllMocks());

/** A file of `size` bytes whose content cannot be read: any attempt throws. */
function unreadable(size: number): Blob {
  const refuse = () => {
    throw new Error('read');
  };
  return { size, type: '', arrayBuffer: refuse, bytes: refuse, slice: refuse, stream: refuse, text: refuse } as unknown as Blob;
}

describe('a pasted file', () => {
  it('up to the limit goes as the request body itself, the file object unread and untouched', async () => {
    for (const file of [new Blob([new Uint8Array([0, 255, 7])]), unreadable(PASTE_LIMIT)]) {
      vi.mocked(invokeBytes).mockClear();
      await expect(importPasted(file, 'снимок.png')).resolves.toBe('sent');
      expect(invokeBytes).toHaveBeenCalledTimes(1);
      const [cmd, args, bytes] = vi.mocked(invokeBytes).mock.calls[0];
      expect([cmd, args]).toEqual(['import_bytes', { name: 'снимок.png' }]);
      expect(bytes).toBe(file);
    }
    expect(invoke).not.toHaveBeenCalled();
  });

  it('over the limit is refused from its size alone: none of it is read or sent', async () => {
    await expect(importPasted(unreadable(PASTE_LIMIT + 1), 'big.bin')).resolves.toBe('invoked');
    expect(invoke).toHaveBeenCalledWith('import_bytes', { name: 'big.bin', data: '', size: PASTE_LIMIT + 1 });
    expect(invokeBytes).not.toHaveBeenCalled();
  });
});
