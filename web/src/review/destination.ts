// Where a prepared file goes, said the way the user knows the place: a connected folder by its
// own name, the workspace as "Рабочая папка", then the folders inside it. A prepared path names a
// connected folder only by its internal id ("@projects/<id>/…"), which means nothing to a user;
// the folder's name is read off the item's absolute destination instead.

import { lastComponent } from '../text';

export const WORKSPACE_PLACE = 'Рабочая папка';
export const DISCONNECTED_PLACE = 'Проект отключён';

export interface Destination {
  /** The folder the user knows: a connected folder's name, or the workspace. */
  place: string;
  /** The folders inside that place, "/" separated; empty for a file at its top. */
  inside: string;
  /** The file's own name. */
  name: string;
}

const PROJECT_PREFIX = '@projects/';

function splitName(path: string): { inside: string; name: string } {
  const cut = path.lastIndexOf('/');
  if (cut < 0) return { inside: '', name: path };
  const name = path.slice(cut + 1);
  return { inside: path.slice(0, cut), name: name === '' ? path : name };
}

/**
 * An address as the destination path shows it: the back-end writes a byte of a name that is not
 * UTF-8 as `\xHH` and a backslash as `\\`; the destination is a text with replacement characters
 * for such bytes, where a backslash is part of its name, as on disk.
 */
export function addressAsTarget(rel: string): string {
  if (!rel.includes('\\')) return rel;
  const encoder = new TextEncoder();
  const bytes: number[] = [];
  for (let i = 0; i < rel.length; ) {
    if (rel.startsWith('\\\\', i)) {
      bytes.push(0x5c);
      i += 2;
      continue;
    }
    const escape = /^\\x([0-9A-F]{2})/.exec(rel.slice(i, i + 4));
    if (escape) {
      bytes.push(parseInt(escape[1], 16));
      i += 4;
      continue;
    }
    const char = String.fromCodePoint(rel.codePointAt(i)!);
    bytes.push(...encoder.encode(char));
    i += char.length;
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

/**
 * Whether an address names a byte that is not UTF-8 (`\xHH`; `\\` is a backslash). Its paths
 * (`abs`, `target`) show such a byte as U+FFFD, so no path reaches that entry: read through one, a
 * preview would show a file whose name really holds U+FFFD, another entry. It is shown by its
 * address only (file_text, file_open), which names exactly it.
 */
export function namesRawBytes(rel: string): boolean {
  for (let i = rel.indexOf('\\'); i >= 0 && i + 1 < rel.length; i = rel.indexOf('\\', i + 2)) {
    if (/^x[0-9A-F]{2}/.test(rel.slice(i + 1, i + 4))) return true;
  }
  return false;
}

/**
 * The destination of a review item from its `rel` and `target`. A file for a connected folder
 * whose destination does not end in the path inside that folder was not resolved to the folder
 * (the folder is no longer connected): its place says so.
 */
export function reviewDestination(rel: string, target: string): Destination {
  if (rel.startsWith(PROJECT_PREFIX)) {
    const rest = rel.slice(PROJECT_PREFIX.length);
    const slash = rest.indexOf('/');
    if (slash > 0) {
      const within = rest.slice(slash + 1);
      const shownWithin = addressAsTarget(within);
      // Compared as given (a backslash may be part of a name), and with either separator.
      const normalised = target.replace(/\\/g, '/');
      const endsWith = (tail: string) =>
        target.endsWith(`/${tail}`) || normalised.endsWith(`/${tail.replace(/\\/g, '/')}`);
      const root = endsWith(shownWithin) ? target.slice(0, -(shownWithin.length + 1)) : '';
      // A fallback destination lies in the workspace under "@projects/<id>": not the folder's own.
      const resolved = root !== '' && !endsWith(addressAsTarget(rel));
      return { place: resolved ? lastComponent(root) || root : DISCONNECTED_PLACE, ...splitName(within) };
    }
  }
  return { place: WORKSPACE_PLACE, ...splitName(rel) };
}

