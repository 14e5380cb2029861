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
import { useShownPath } from '../feed/projectNames';

/** What a host of Markdown answers offers for their file links; without it they stay plain. */
export interface MarkdownFiles {
  /** The scope files are named in: the shown session. */
  scope: ReviewScope;
  /** Shows the file in the viewer. */
  view: (rel: string) => void;
}

export const MarkdownFilesContext = createContext<MarkdownFiles | null>(null);

/**
 * The workspace-relative path a link target names, or null when it names none: targets with a
 * scheme, rooted or network paths, bare "#..." or "?..." targets, undecodable escapes, and paths
 * whose '..' climb above the workspace.
 */
export function workspaceRel(href: string): string | null {
  if (href === '' || /^[#?]/.test(href)) return null;
  // A scheme: a ":" before any "/", "?" or "#".
  const colon = href.indexOf(':');
  if (colon >= 0 && !/[/?#]/.test(href.slice(0, colon))) return null;
  const path = href.replace(/[?#].*$/s, '');
  if (path.startsWith('/') || path.startsWith('\\')) return null;
  let decoded: string;
  try {
    decoded = decodeURIComponent(path);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const parts: string[] = [];
  for (const part of decoded.split(/[/\\]/)) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else {
      parts.push(part);
    }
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
  const shown = useShownPath();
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
    return (
      <a {...rest} href={href} title={shown(rel)} className="md-file" onClick={open} onAuxClick={(e) => e.preventDefault()}>
        {children}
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
  const shownRel = useShownPath()(rel);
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
