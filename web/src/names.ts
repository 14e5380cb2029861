// Names for people, addresses for the program. The program gives every name and path in its one
// lossless form (see content/addresses.ts): valid UTF-8 as it is, a backslash as `\\`, and `\xHH` for
// a byte that is no UTF-8, a control character, white space at a name's ends, an invisible character,
// a combining mark and a character the composed form replaces. That text is the address the page sends
// back, untouched. It is not what a person should read: a Russian name from a Mac, "Отчёт за май.txt"
// stored decomposed, reads "Отче\xCC\x88т за маи\xCC\x86.txt" there.
//
// readableName is the one place that turns an address into what a person reads: the escapes decoded
// to bytes, the name's own characters wherever they are valid UTF-8 and visible, and a visible mark
// only for what could not be seen or told apart otherwise — white space at a name's ends, a byte that
// is not UTF-8, an invisible or control character, a combining mark with no letter, and a name not in
// the composed form (its letters, the decomposed ones underlined, and an "NFD" tag). Two names that
// differ anywhere therefore still differ on screen.
//
// The same holds for the plain-text reading (tooltips, accessible names), where no frame can set a
// mark apart: there every mark stands in ‹›, and a ‹ or › of the name itself is a mark (its code), so
// that the byte `a\xFF` reads "a‹\xFF›" while a name spelt a\xFF reads "a\xFF", an end space
// "proj‹␣›" while a name ending in ␣ reads "proj␣", and the tag is " ‹NFD›".

export type NamePart =
  /** The name's own characters, as they are. */
  | { kind: 'text'; text: string }
  /** Own characters that are not in the composed form (a letter and its separate accent). */
  | { kind: 'unnormal'; text: string }
  /** Something that cannot be seen or told apart as it is, shown as a visible escape. */
  | { kind: 'mark'; text: string; title: string }
  /** The tag after a name that is not in the composed form. */
  | { kind: 'nfd'; text: string; title: string };

export interface ReadableName {
  parts: NamePart[];
  /** The same on one line of plain text (a tooltip, a label): marks as their text, the tag in brackets. */
  text: string;
}

export const NFD_TAG = 'NFD';
export const NFD_TITLE =
  'Имя записано в разложенной форме Unicode (NFD): буква и её надстрочный знак хранятся отдельно — так бывает с файлами с Mac или из архивов. Файл с тем же именем в обычной (составной) форме — другой файл.';

const HEX = /^[0-9A-Fa-f]{2}$/;

/** The bytes an address stands for (`\\` a backslash, `\xHH` the byte HH); "/" stays a separator. */
export function addressBytes(shown: string): Uint8Array {
  const out: number[] = [];
  const encoder = new TextEncoder();
  for (let i = 0; i < shown.length; ) {
    if (shown.startsWith('\\\\', i)) {
      out.push(0x5c);
      i += 2;
      continue;
    }
    if (shown.startsWith('\\x', i) && HEX.test(shown.slice(i + 2, i + 4))) {
      out.push(parseInt(shown.slice(i + 2, i + 4), 16));
      i += 4;
      continue;
    }
    const char = String.fromCodePoint(shown.codePointAt(i)!);
    // The program reads any other backslash as "/" (a path typed the Windows way).
    if (char === '\\') out.push(0x2f);
    else for (const b of encoder.encode(char)) out.push(b);
    i += char.length;
  }
  return Uint8Array.from(out);
}

/** One piece of decoded bytes: a character, or a byte that is no part of valid UTF-8. */
type Piece = { char: string } | { byte: number };

/** UTF-8 decoded by hand, so that each byte that is no part of a valid character stays a byte. */
function decodePieces(bytes: Uint8Array, from: number, to: number): Piece[] {
  const out: Piece[] = [];
  for (let i = from; i < to; ) {
    const b = bytes[i];
    let need = 0;
    let cp = 0;
    if (b < 0x80) {
      out.push({ char: String.fromCharCode(b) });
      i += 1;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      need = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 3;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 4;
      cp = b & 0x07;
    }
    let ok = need > 0 && i + need <= to;
    for (let k = 1; ok && k < need; k++) {
      const c = bytes[i + k];
      if ((c & 0xc0) !== 0x80) ok = false;
      else cp = (cp << 6) | (c & 0x3f);
    }
    if (ok && ((need === 3 && cp < 0x800) || (need === 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      out.push({ byte: b });
      i += 1;
      continue;
    }
    out.push({ char: String.fromCodePoint(cp) });
    i += need;
  }
  return out;
}

const WHITE = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/u;
// Characters that show as nothing, or as nothing a reader can tell from another: control characters,
// format characters (zero-width space, direction overrides, the soft hyphen), separators of lines
// and paragraphs, and what Unicode says a renderer may leave out (variation selectors, fillers).
const INVISIBLE = /^[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]$/u;
const MARK = /^\p{M}/u;
// The brackets the plain-text reading sets marks in: in a name they are marks themselves.
const BRACKET = /^[\u2039\u203a]$/u;
const marked = (c: string) => INVISIBLE.test(c) || ODD_SPACE.test(c) || BRACKET.test(c);
// White space inside a name that is no plain space looks like one.
const ODD_SPACE = /^[\u0085\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]$/u;

const codeOf = (char: string) => `U+${char.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}`;
const hexByte = (b: number) => `\\x${b.toString(16).toUpperCase().padStart(2, '0')}`;

function markOfChar(char: string, where: 'start' | 'end' | 'inside'): NamePart {
  const code = codeOf(char);
  if (where !== 'inside' && WHITE.test(char)) {
    const end = where === 'start' ? 'в начале имени' : 'в конце имени';
    if (char === ' ') return { kind: 'mark', text: '␣', title: `Пробел ${end}` };
    return { kind: 'mark', text: code, title: `Пробельный символ ${code} ${end}` };
  }
  if (ODD_SPACE.test(char)) return { kind: 'mark', text: code, title: `Особый пробел ${code}, не обычный` };
  if (/^\p{Cc}$/u.test(char)) return { kind: 'mark', text: code, title: `Управляющий символ ${code}` };
  if (BRACKET.test(char)) return { kind: 'mark', text: code, title: `Знак ${char} (${code}) в имени: в подсказках им обрамлены метки` };
  return { kind: 'mark', text: code, title: `Невидимый символ ${code}` };
}

const segmenter =
  typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter('ru', { granularity: 'grapheme' }) : null;

/** The characters as a reader sees them: letters with their marks (Hangul jamo joined) as one. */
function graphemes(text: string): string[] {
  if (segmenter !== null) return Array.from(segmenter.segment(text), (s) => s.segment);
  const out: string[] = [];
  for (const char of text) {
    if (out.length > 0 && MARK.test(char)) out[out.length - 1] += char;
    else out.push(char);
  }
  return out;
}

function push(parts: NamePart[], part: NamePart) {
  const last = parts[parts.length - 1];
  if (last !== undefined && last.kind === part.kind && (part.kind === 'text' || part.kind === 'unnormal')) {
    last.text += part.text;
  } else {
    parts.push(part);
  }
}

/** One name (no "/") of decoded pieces into parts; whether it is not in the composed form. */
function nameParts(pieces: Piece[], parts: NamePart[]): boolean {
  let front = 0;
  let back = pieces.length;
  const white = (p: Piece | undefined) => p !== undefined && 'char' in p && WHITE.test(p.char);
  while (front < back && white(pieces[front])) front += 1;
  while (back > front && white(pieces[back - 1])) back -= 1;
  let unnormal = false;
  let own = '';
  let run = '';
  const flush = () => {
    if (run === '') return;
    for (const g of graphemes(run)) {
      const chars = [...g];
      if (!chars.some(marked)) {
        if (MARK.test(g)) {
          // A mark with no letter before it would sit on whatever is drawn there.
          push(parts, { kind: 'mark', text: `◌${g}`, title: `Надстрочный знак ${chars.map(codeOf).join(' ')} без буквы` });
          unnormal ||= g.normalize('NFC') !== g;
        } else if (g.normalize('NFC') !== g) {
          push(parts, { kind: 'unnormal', text: g });
          unnormal = true;
        } else {
          push(parts, { kind: 'text', text: g });
        }
        continue;
      }
      for (const c of chars) {
        if (marked(c)) push(parts, markOfChar(c, 'inside'));
        else if (c.normalize('NFC') !== c) {
          push(parts, { kind: 'unnormal', text: c });
          unnormal = true;
        } else push(parts, { kind: 'text', text: c });
      }
    }
    run = '';
  };
  pieces.forEach((p, k) => {
    if ('byte' in p) {
      flush();
      push(parts, { kind: 'mark', text: hexByte(p.byte), title: `Байт ${hexByte(p.byte)} — не UTF-8: имя записано не в кодировке UTF-8` });
    } else if (k < front || k >= back) {
      flush();
      push(parts, markOfChar(p.char, k < front ? 'start' : 'end'));
    } else {
      run += p.char;
      own += p.char;
    }
  });
  flush();
  // Composition may join characters a reader takes for two (rare): the tag still tells the twins apart.
  return unnormal || own.normalize('NFC') !== own;
}

// A name that is its own readable form: no escape, no character to mark, composed, no white space at
// a name's ends. Most names are; they are not taken apart.
const PLAIN = /^[^\\\u2039\u203a\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}\p{M}\u0085\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]*$/u;

function isPlain(shown: string): boolean {
  if (!PLAIN.test(shown) || shown.normalize('NFC') !== shown) return false;
  for (const name of shown.split('/')) if (name !== '' && (name.startsWith(' ') || name.endsWith(' '))) return false;
  return true;
}

function plainText(parts: NamePart[]): string {
  return parts.map((p) => (p.kind === 'nfd' ? ` ‹${p.text}›` : p.kind === 'mark' ? `‹${p.text}›` : p.text)).join('');
}

const cache = new Map<string, ReadableName>();
const CACHE_SIZE = 4000;

/**
 * What a person reads for an address in the program's lossless form (a name, a path, or a path with a
 * connected folder's name in place of its id). The address itself is never rebuilt from this.
 */
export function readableName(shown: string): ReadableName {
  const known = cache.get(shown);
  if (known !== undefined) return known;
  let made: ReadableName;
  if (isPlain(shown)) {
    made = { parts: shown === '' ? [] : [{ kind: 'text', text: shown }], text: shown };
  } else {
    const bytes = addressBytes(shown);
    const parts: NamePart[] = [];
    let start = 0;
    for (let i = 0; i <= bytes.length; i++) {
      if (i < bytes.length && bytes[i] !== 0x2f) continue;
      if (nameParts(decodePieces(bytes, start, i), parts)) push(parts, { kind: 'nfd', text: NFD_TAG, title: NFD_TITLE });
      if (i < bytes.length) push(parts, { kind: 'text', text: '/' });
      start = i + 1;
    }
    made = { parts, text: plainText(parts) };
  }
  if (cache.size >= CACHE_SIZE) cache.delete(cache.keys().next().value!);
  cache.set(shown, made);
  return made;
}

/** The plain-text reading of an address (tooltips, labels, the accessible name). */
export function readableText(shown: string): string {
  return readableName(shown).text;
}

/**
 * The address of a name or path given as its own text (valid UTF-8, as the folder chooser lists
 * them): only a backslash needs its escape, everything else reads as itself.
 */
export function addressOfText(text: string): string {
  return text.replaceAll('\\', '\\\\');
}

export interface PathForms {
  /** The path as a file manager's address bar takes it; null where its bytes are no text it can. */
  manager: string | null;
  /** The path as one argument a POSIX shell (bash, zsh) reads back to exactly its bytes. */
  terminal: string;
  /** Why the terminal form is not the path as it is: null when it is. */
  quoted: null | 'quotes' | 'escapes';
}

// Characters a shell leaves alone in a word: anything else (white space, quotes, a backslash, the
// signs of globs, variables, history and redirection) is read by it, so the path is quoted.
const SHELL_PLAIN = /^[A-Za-z0-9_@%+=:,./-]$/;
// Inside $'…' these become bytes, so that the form is exact and what cannot be seen shows.
const escapedInShell = (c: string) => /^[\p{Cc}\p{M}]$/u.test(c) || marked(c) || c === '!';

/**
 * The path of an address for a file manager and for a terminal, as GNU ls quotes names: as it is when
 * a shell would read it unchanged; else in '…' (a quote as '\''); else, where it holds a byte that
 * is not UTF-8, a control or invisible character, a combining mark or a "!", all in $'…' with
 * `\xHH` for each such byte. Never the raw path where a shell would split, expand or trim it.
 */
export function pathForms(shown: string): PathForms {
  const bytes = addressBytes(shown);
  const pieces = decodePieces(bytes, 0, bytes.length);
  const valid = pieces.every((p) => 'char' in p && !/^\p{Cc}$/u.test(p.char));
  const manager = valid ? pieces.map((p) => ('char' in p ? p.char : '')).join('') : null;
  const chars = (p: Piece) => ('char' in p ? [...p.char] : []);
  const escapes = pieces.some((p) => 'byte' in p || chars(p).some(escapedInShell));
  if (!escapes) {
    const path = manager ?? '';
    if ([...path].every((c) => SHELL_PLAIN.test(c) || (c.codePointAt(0)! > 0x7f && !WHITE.test(c)))) {
      return { manager, terminal: path, quoted: null };
    }
    return { manager, terminal: `'${path.replaceAll("'", "'\\''")}'`, quoted: 'quotes' };
  }
  const encoder = new TextEncoder();
  let out = "$'";
  for (const p of pieces) {
    if ('byte' in p) out += hexByte(p.byte);
    else if (p.char === '\\') out += '\\\\';
    else if (p.char === "'") out += "\\'";
    else if (escapedInShell(p.char)) for (const b of encoder.encode(p.char)) out += hexByte(b);
    else out += p.char;
  }
  return { manager, terminal: `${out}'`, quoted: 'escapes' };
}
