// A link's target as the model wrote it. Markdown reads a backslash before punctuation as an escape,
// so "[x](a\\b.txt)" would reach the page as "a\b.txt", whose backslash the program reads as a folder
// separator: another file than the name `a\\b.txt` the tools showed. Where a target holds a
// backslash, it is taken again from the text: Markdown's escapes are kept for every punctuation mark
// but the backslash itself, whose pair `\\` stays as written for the program to read. "\xFF" has no
// escape in Markdown and reaches the page as written either way.

import type { Definition, Image, Link, Root } from 'mdast';
import { visit } from 'unist-util-visit';

const ESCAPE = /\\([!-/:-@[-`{-~])/g;

/** The target with Markdown's backslash escapes read, as the parser reads them. */
function unescaped(target: string): string {
  return target.replace(ESCAPE, '$1');
}

/** The target with Markdown's escapes read, except a backslash's own, which stays `\\`. */
function kept(target: string): string {
  return target.replace(ESCAPE, (whole, mark: string) => (mark === '\\' ? whole : mark));
}

/** The target written after `from` in `source` up to `end` (the construct's closing character, excluded). */
function writtenTarget(source: string, from: number, end: number): string | null {
  const inner = source.slice(from, end).replace(/^[ \t\r\n]+/, '');
  if (inner.startsWith('<')) {
    const close = /^<((?:[^<>\\\n]|\\.)*)>/.exec(inner);
    return close ? close[1] : null;
  }
  return /^[^ \t\r\n]*/.exec(inner)![0];
}

/** Where a link's or image's target begins: after the "](" that closes its text. */
function targetStart(node: Link | Image, source: string): number | null {
  const start = node.position?.start.offset;
  if (start === undefined) return null;
  let from = start + (node.type === 'image' ? 2 : 1);
  if (node.type === 'link') {
    const last = node.children[node.children.length - 1]?.position?.end.offset;
    if (last !== undefined) from = last;
  }
  const open = source.indexOf('](', from);
  return open < 0 ? null : open + 2;
}

/**
 * Sets each link's, image's and definition's `url` that holds a backslash to its target as written
 * (see `kept`). A target read in another way than the parser read it is left as the parser gave it.
 */
export function keepLinkBackslashes(tree: Root, source: string): void {
  visit(tree, (node) => {
    if (node.type !== 'link' && node.type !== 'image' && node.type !== 'definition') return;
    const target = node as Link | Image | Definition;
    if (!target.url.includes('\\')) return;
    const end = target.position?.end.offset;
    if (end === undefined) return;
    let written: string | null = null;
    if (target.type === 'definition') {
      const start = target.position?.start.offset ?? end;
      const colon = source.indexOf(']:', start);
      written = colon < 0 || colon >= end ? null : writtenTarget(source, colon + 2, end);
    } else if (source[end - 1] === ')') {
      const from = targetStart(target, source);
      written = from === null || from >= end ? null : writtenTarget(source, from, end - 1);
    }
    if (written !== null && unescaped(written) === target.url) target.url = kept(written);
  });
}

/** The same as a step of the Markdown renderer, which hands it the parsed text. */
export function remarkKeepLinkBackslashes() {
  return (tree: Root, file: { value: unknown }) => keepLinkBackslashes(tree, String(file.value));
}
