// Small text helpers that several screens share.

/** The first n characters of a text, counted in Unicode code points: never half a surrogate pair. */
export function takeChars(text: string, n: number): string {
  if (n <= 0) return '';
  let count = 0;
  let end = 0;
  for (const ch of text) {
    if (count === n) break;
    count += 1;
    end += ch.length;
  }
  return text.slice(0, end);
}

const NBSP = '\u00a0';

/** A whole number with Russian digit grouping: groups of three digits joined by a no-break space. */
export function groupDigits(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  const rounded = Math.round(value);
  const sign = rounded < 0 ? '-' : '';
  const digits = String(Math.abs(rounded));
  if (!/^\d+$/.test(digits)) return sign + digits;
  let out = '';
  for (let i = digits.length; i > 0; i -= 3) {
    const start = Math.max(0, i - 3);
    out = digits.slice(start, i) + (out === '' ? '' : NBSP + out);
  }
  return sign + out;
}

/** The last n characters of a text, counted in Unicode code points: never half a surrogate pair. */
export function lastChars(text: string, n: number): string {
  if (n <= 0) return '';
  const chars = Array.from(text);
  return chars.length <= n ? text : chars.slice(chars.length - n).join('');
}

const CUT = '…';

/**
 * A path held to `n` characters by cutting its middle, so that what tells files apart — the file's
 * own name at the end — stays whole: the beginning of the path, "…", then "/" and the name. The
 * beginning ends with a whole folder when that keeps at least half of its room (the connected
 * folder's name stays readable), else it is cut where the room ends. A name that alone does not
 * fit keeps its end (the extension) and its beginning around the cut.
 */
export function cutPathMiddle(path: string, n: number): string {
  const length = charCount(path);
  if (length <= n) return path;
  if (n <= 1) return CUT;
  const slash = path.lastIndexOf('/');
  const tail = slash > 0 ? path.slice(slash) : '';
  // At least one character of the beginning stays before the cut, so the cut never looks like a
  // path of its own.
  const headRoom = n - 1 - charCount(tail);
  if (tail !== '' && headRoom >= 1) {
    const head = takeChars(path, headRoom);
    const folders = head.lastIndexOf('/') + 1;
    const whole = folders > 0 && charCount(head.slice(0, folders)) * 2 >= headRoom;
    return (whole ? head.slice(0, folders) : head) + CUT + tail;
  }
  const end = Math.ceil((n - 1) / 2);
  return takeChars(path, n - 1 - end) + CUT + lastChars(path, end);
}

/** The first n UTF-16 units of a text, one fewer when the cut would split a surrogate pair. */
export function takeUnits(text: string, n: number): string {
  if (text.length <= n) return text;
  if (n <= 0) return '';
  const last = text.charCodeAt(n - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? n - 1 : n);
}

/**
 * The Russian form of a noun for a count: `forms` are the forms for 1, for 2 and for 5 (запись,
 * записи, записей). 1, 21, 101 take the first; 2–4, 22–24 the second; 0, 5–20, 11–14, 25 the third.
 */
export function pluralRu(n: number, forms: readonly [string, string, string]): string {
  const whole = Math.abs(Math.trunc(n));
  if (whole !== Math.abs(n)) return forms[1]; // a fraction: "1,5 записи"
  const tens = whole % 100;
  const ones = whole % 10;
  if (tens >= 11 && tens <= 14) return forms[2];
  if (ones === 1) return forms[0];
  if (ones >= 2 && ones <= 4) return forms[1];
  return forms[2];
}

/** A count followed by its noun in the right form: "1 запись", "3 записи", "11 записей". */
export function countRu(n: number, forms: readonly [string, string, string]): string {
  return `${n} ${pluralRu(n, forms)}`;
}

/** How many characters (Unicode code points) a text has. */
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

function isHigh(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

function isLow(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

/**
 * A field's new text held to `limit` characters (code points, not UTF-16 units) the way a field's
 * own length limit holds it: what the edit inserted is cut so that the whole fits, and the text
 * around the edit stays as it was. A text already over the limit is cut at its end.
 */
export function limitChars(previous: string, next: string, limit: number): string {
  if (charCount(next) <= limit) return next;
  let start = 0;
  const most = Math.min(previous.length, next.length);
  while (start < most && previous.charCodeAt(start) === next.charCodeAt(start)) start += 1;
  if (start > 0 && isHigh(next.charCodeAt(start - 1))) start -= 1;
  let tail = 0;
  while (
    tail < most - start &&
    previous.charCodeAt(previous.length - 1 - tail) === next.charCodeAt(next.length - 1 - tail)
  ) {
    tail += 1;
  }
  if (tail > 0 && isLow(next.charCodeAt(next.length - tail))) tail -= 1;
  const before = next.slice(0, start);
  const after = next.slice(next.length - tail);
  const inserted = next.slice(start, next.length - tail);
  const room = limit - charCount(before) - charCount(after);
  if (room < 0) return takeChars(next, limit);
  return before + takeChars(inserted, room) + after;
}
