// Links and images of a Markdown answer that point inside it or at the workspace's files.
//
// A relative address in an answer names a file the agent worked on ("report.md", "charts/a.png"),
// never a page of this program: followed as a web link it would open the page's own origin without
// its key. Such a link opens the file in the viewer, and such an image loads through the preview
// listener, both with the session as scope, so the back-end looks in the run's sandbox first and
// then in the workspace, by its own path rules. An address that would leave the workspace ('..'
// above its root) or is absolute is never turned into a file.
//
// A "#name" link (footnotes and their back-links) moves within the answer it belongs to.

import { createContext, useContext, useEffect, useId, useState, type ComponentProps, type MouseEvent, type ReactNode } from 'react';
import { backend, type ReviewScope } from '../backend';
import { toAssetUrl } from '../bridge';
import { escapeBytes, isWhiteSpace } from './addresses';
import { ReadableName, useReadableText } from './ReadableName';

/** What a host of Markdown answers offers for their file links; without it they stay plain. */
export interface MarkdownFiles {
  /** The scope files are named in: the shown session. */
  scope: ReviewScope;
  /** Shows the file in the viewer. */
  view: (rel: string) => void;
}

export const MarkdownFilesContext = createContext<MarkdownFiles | null>(null);

const HEX2 = /^[0-9A-Fa-f]{2}$/;

/**
 * The bytes a link target's percent escapes stand for, every other character as its UTF-8 bytes;
 * null for a "%" that starts no escape.
 */
function percentBytes(text: string): Uint8Array | null {
  const out: number[] = [];
  const encoder = new TextEncoder();
  for (let i = 0; i < text.length; ) {
    if (text[i] === '%') {
      const hex = text.slice(i + 1, i + 3);
      if (!HEX2.test(hex)) return null;
      out.push(parseInt(hex, 16));
      i += 3;
      continue;
    }
    const char = String.fromCodePoint(text.codePointAt(i)!);
    out.push(...encoder.encode(char));
    i += char.length;
  }
  return new Uint8Array(out);
}

/** Bytes as text: UTF-8 as it is, a byte that begins no character as `\xHH`. */
function bytesAsText(bytes: Uint8Array): string {
  const strict = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
  let out = '';
  for (let i = 0; i < bytes.length; ) {
    let taken = 0;
    for (let n = 1; n <= 4 && i + n <= bytes.length && taken === 0; n++) {
      try {
        out += strict.decode(bytes.subarray(i, i + n));
        taken = n;
      } catch {
        // Not (yet) a whole character.
      }
    }
    if (taken === 0) {
      out += `\\x${bytes[i].toString(16).toUpperCase().padStart(2, '0')}`;
      taken = 1;
    }
    i += taken;
  }
  return out;
}

const CONTROL = /^[\u0000-\u001f\u007f-\u009f]$/;

/**
 * The address a link target names in the workspace, in the program's shown form, or null when it
 * names none: targets with a scheme, rooted or network paths, bare "#..." or "?..." targets, broken
 * percent escapes, a NUL (escaped either way), and paths whose '..' climb above the workspace.
 *
 * The model writes addresses as the tools show them: `\\` is a backslash of a name and `\xHH` a
 * byte, both kept for the program to read; any other backslash separates folders, as the program reads
 * it. The renderer hands every backslash over as "%5C", so a "%5C" the model wrote reads as a backslash
 * written, and "%2F" as "/". Any other percent escape stands for what it decodes to, written in the
 * shown form: a byte that is not UTF-8 as `\xHH`, and so are control characters and white space at a
 * name's ends, which the program's path rules would otherwise trim ("%20notes.txt" is the file
 * " notes.txt"). '.' and '..' are settled here, as the names read.
 */
export function workspaceRel(href: string): string | null {
  if (href === '' || /^[#?]/.test(href)) return null;
  // A scheme: a ":" before any "/", "?" or "#".
  const colon = href.indexOf(':');
  if (colon >= 0 && !/[/?#]/.test(href.slice(0, colon))) return null;
  const path = href.replace(/[?#].*$/s, '');
  if (path.startsWith('/') || path.startsWith('\\')) return null;
  const bytes = percentBytes(path);
  if (bytes === null || bytes.includes(0)) return null;
  const text = bytesAsText(bytes);

  // The names, each as a list of pieces: a character, or an escape kept as written.
  const names: string[][] = [[]];
  for (let i = 0; i < text.length; ) {
    if (text.startsWith('\\\\', i)) {
      names[names.length - 1].push('\\\\');
      i += 2;
    } else if (text.startsWith('\\x', i) && HEX2.test(text.slice(i + 2, i + 4))) {
      const hex = text.slice(i + 2, i + 4).toUpperCase();
      if (hex === '00') return null;
      names[names.length - 1].push(`\\x${hex}`);
      i += 4;
    } else if (text[i] === '/' || text[i] === '\\') {
      names.push([]);
      i += 1;
    } else {
      const char = String.fromCodePoint(text.codePointAt(i)!);
      names[names.length - 1].push(CONTROL.test(char) ? escapeBytes(char) : char);
      i += char.length;
    }
  }

  const parts: string[] = [];
  for (const pieces of names) {
    const name = pieces.join('');
    if (name === '' || name === '.') continue;
    if (name === '..') {
      if (parts.length === 0) return null;
      parts.pop();
      continue;
    }
    // White space at either end of a name is escaped, so that it reaches the name as it is.
    let first = 0;
    for (; first < pieces.length && isWhiteSpace(pieces[first]); first++) pieces[first] = escapeBytes(pieces[first]);
    for (let last = pieces.length - 1; last >= first && isWhiteSpace(pieces[last]); last--) {
      pieces[last] = escapeBytes(pieces[last]);
    }
    parts.push(pieces.join(''));
  }
  return parts.length > 0 ? parts.join('/') : null;
}

/** Scrolls to the element of this answer whose id the "#..." target names. */
function moveWithin(event: MouseEvent<HTMLAnchorElement>, href: string): void {
  event.preventDefault();
  let id: string;
  try {
    id = decodeURIComponent(href.slice(1));
  } catch {
    return;
  }
  const answer = event.currentTarget.closest('.markdown') ?? document;
  const target = [...answer.querySelectorAll<HTMLElement>('[id]')].find((el) => el.id === id);
  if (!target) return;
  target.scrollIntoView?.({ block: 'nearest' });
  if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  target.focus({ preventScroll: true });
}

type AnchorProps = ComponentProps<'a'> & { node?: unknown };

export function MarkdownLink({ href, children, node: _node, ...rest }: AnchorProps) {
  const files = useContext(MarkdownFilesContext);
  const readable = useReadableText();
  // The URL filter empties every target it refuses; such a link keeps only its text.
  if (!href) return <>{children}</>;
  if (href.startsWith('#')) {
    return (
      <a {...rest} href={href} onClick={(e) => moveWithin(e, href)}>
        {children}
      </a>
    );
  }
  const rel = files ? workspaceRel(href) : null;
  if (files && rel !== null) {
    const open = (e: MouseEvent<HTMLAnchorElement>) => {
      e.preventDefault();
      files.view(rel);
    };
    // A link whose text is the file's address, as the model wrote it, reads as the name it is.
    const label = typeof children === 'string' && workspaceRel(children) === rel ? <ReadableName address={rel} /> : children;
    return (
      <a {...rest} href={href} title={readable(rel)} className="md-file" onClick={open} onAuxClick={(e) => e.preventDefault()}>
        {label}
      </a>
    );
  }
  return (
    <a {...rest} href={href} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

/** An image of the workspace, loaded through the preview listener once the back-end found it. */
export function WorkspaceImage({ rel, alt, files }: { rel: string; alt: string; files: MarkdownFiles }) {
  const [state, setState] = useState<{ rel: string; src: string | null; failed: boolean }>({
    rel,
    src: null,
    failed: false,
  });
  const { scope } = files;
  const shownRel = useReadableText()(rel);
  useEffect(() => {
    let live = true;
    backend.fileAbs(rel, scope).then(
      (abs) => {
        if (live) setState({ rel, src: toAssetUrl(abs), failed: false });
      },
      () => {
        if (live) setState({ rel, src: null, failed: true });
      },
    );
    return () => {
      live = false;
    };
  }, [rel, scope]);
  const shown = state.rel === rel ? state : { rel, src: null, failed: false };
  const label: ReactNode = alt || shownRel;
  if (shown.failed) return <>{label}</>;
  if (shown.src === null) return null;
  return (
    <img
      src={shown.src}
      alt={alt}
      title={shownRel}
      className="md-file-image"
      onClick={() => files.view(rel)}
      onError={() => setState({ rel, src: null, failed: true })}
    />
  );
}

/** An id prefix of its own for one answer among several on the page (`MarkdownView`'s `idPrefix`). */
export function useAnswerIdPrefix(): string {
  return `md${useId().replace(/[^A-Za-z0-9]/g, '')}-`;
}
