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

/** The last non-empty component of a path, split at "/" and "\". */
export function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : '';
}

/** The first n UTF-16 units of a text, one fewer when the cut would split a surrogate pair. */
export function takeUnits(text: string, n: number): string {
  if (text.length <= n) return text;
  if (n <= 0) return '';
  const last = text.charCodeAt(n - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? n - 1 : n);
}
