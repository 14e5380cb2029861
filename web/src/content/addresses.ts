// A file's address is the text the program gives for it (a review entry's `rel`, a produced file's
// `rel` and `abs`, a destination, the answer of file_abs). It is written in the program's one shown
// form: UTF-8 as it is, a backslash as `\\`, and as `\xHH` (one per byte) a byte that is not UTF-8, a
// control character, white space at either end of a name and a combining mark. Two entries never
// share an address, and the program reads an address back to exactly its entry.
//
// The page therefore never rebuilds an address: it shows the text it was given and sends that same
// text back. The only cuts it makes are at "/", which never belongs to a name; a backslash always does
// (as `\\`), so it is never a separator here.

/** The last "/" part of an address: the file's own name, as shown. */
export function lastName(address: string): string {
  const cut = address.lastIndexOf('/');
  const name = cut >= 0 ? address.slice(cut + 1) : address;
  return name === '' ? address : name;
}

/** The folders an address's file lies in, "/" separated; empty for a file at the top. */
export function folderOf(address: string): string {
  const cut = address.lastIndexOf('/');
  return cut > 0 && cut < address.length - 1 ? address.slice(0, cut) : '';
}

const HEX = /^[0-9A-Fa-f]{2}$/;
const fatal = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** Unicode white space (the White_Space property), as the program escapes it at a name's ends. */
export function isWhiteSpace(char: string): boolean {
  return /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/.test(char);
}

interface Token {
  /** Where the token begins in the text. */
  at: number;
  /** A character as it is (`\\` counts as the backslash), or, for `\xHH`, null and its byte. */
  char: string | null;
  byte: number;
}

function tokens(name: string): Token[] {
  const out: Token[] = [];
  for (let i = 0; i < name.length; ) {
    if (name.startsWith('\\\\', i)) {
      out.push({ at: i, char: '\\', byte: 0x5c });
      i += 2;
      continue;
    }
    if (name.startsWith('\\x', i) && HEX.test(name.slice(i + 2, i + 4))) {
      out.push({ at: i, char: null, byte: parseInt(name.slice(i + 2, i + 4), 16) });
      i += 4;
      continue;
    }
    const char = String.fromCodePoint(name.codePointAt(i)!);
    out.push({ at: i, char, byte: -1 });
    i += char.length;
  }
  return out;
}

/**
 * The length of the white space the tokens end with: characters as they are, or one written as the
 * `\xHH` escapes of its bytes. 0 when they end with none.
 */
function trailingWhiteSpace(list: Token[]): number {
  const last = list[list.length - 1];
  if (last === undefined) return 0;
  if (last.char !== null) return isWhiteSpace(last.char) ? 1 : 0;
  // A character takes one to four bytes.
  for (let n = 1; n <= 4 && n <= list.length; n++) {
    const run = list.slice(list.length - n);
    if (run.some((t) => t.char !== null)) return 0;
    try {
      const char = fatal.decode(new Uint8Array(run.map((t) => t.byte)));
      if ([...char].length === 1 && isWhiteSpace(char)) return n;
    } catch {
      // Not yet a whole character: one byte more.
    }
  }
  return 0;
}

/**
 * The name a file's type is read from: the address's last name without the white space it ends
 * with, as it is or escaped. "twin.txt " (shown `twin.txt\x20`) is a text like "twin.txt"; a type
 * never hangs on what a name's end shows.
 */
export function typeName(address: string): string {
  const name = lastName(address);
  const list = tokens(name);
  for (let n = trailingWhiteSpace(list); n > 0; n = trailingWhiteSpace(list)) list.splice(list.length - n, n);
  const last = list[list.length - 1];
  return last === undefined ? '' : name.slice(0, last.at + tokenLength(name, last));
}

function tokenLength(name: string, token: Token): number {
  if (token.char === null) return 4;
  return name.startsWith('\\\\', token.at) ? 2 : token.char.length;
}

/** `\xHH` for each UTF-8 byte of a character, in upper-case hex as the program writes it. */
export function escapeBytes(char: string): string {
  return [...new TextEncoder().encode(char)].map((b) => `\\x${b.toString(16).toUpperCase().padStart(2, '0')}`).join('');
}
