import { describe, expect, it } from 'vitest';
import { folderOf, lastName, typeName } from '../../src/content/addresses';

// An address is the program's shown form: the page cuts it only at "/", and reads a type from the
// name without the white space it ends with, as it is or as escapes of its bytes.
describe('addresses', () => {
  it.each([
    // address, its name, its folders, the name its type is read from
    ['a/b/c.txt', 'c.txt', 'a/b', 'c.txt'],
    ['\\x20notes.txt', '\\x20notes.txt', '', '\\x20notes.txt'],
    ['d/twin.txt\\x20', 'twin.txt\\x20', 'd', 'twin.txt'],
    ['twin.txt\\x20\\x09\\x0A', 'twin.txt\\x20\\x09\\x0A', '', 'twin.txt'],
    ['twin.txt\\xc2\\xa0', 'twin.txt\\xc2\\xa0', '', 'twin.txt'],
    ['twin.txt\\xE2\\x80\\xAF', 'twin.txt\\xE2\\x80\\xAF', '', 'twin.txt'],
    ['twin.txt\u3000', 'twin.txt\u3000', '', 'twin.txt'],
    // A backslash of a name is `\\`, never a separator, and an escape's text after it is no escape.
    ['back\\\\slash/b.txt', 'b.txt', 'back\\\\slash', 'b.txt'],
    ['a\\\\b.txt', 'a\\\\b.txt', '', 'a\\\\b.txt'],
    ['b.txt\\\\x20', 'b.txt\\\\x20', '', 'b.txt\\\\x20'],
    // Bytes that are no white space stay part of the name, and so do a byte-order mark and a lone byte.
    ['b.txt\\xFF', 'b.txt\\xFF', '', 'b.txt\\xFF'],
    ['b.txt\\xA0', 'b.txt\\xA0', '', 'b.txt\\xA0'],
    ['b.txt\\xEF\\xBB\\xBF', 'b.txt\\xEF\\xBB\\xBF', '', 'b.txt\\xEF\\xBB\\xBF'],
    ['e\\xCC\\x81.txt', 'e\\xCC\\x81.txt', '', 'e\\xCC\\x81.txt'],
    ['\\x20', '\\x20', '', ''],
    ['dir/', 'dir/', '', 'dir/'],
  ])('%s: name %s, folders %s, type from %s', (address, name, folders, type) => {
    expect(lastName(address)).toBe(name);
    expect(folderOf(address)).toBe(folders);
    expect(typeName(address)).toBe(type);
  });
});
