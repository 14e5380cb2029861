// Renders the model's answers and other Markdown texts. The text is untrusted: raw HTML is
// dropped, every URL goes through the renderer's default filter, and nothing is fetched from
// another origin just because a text names it.

import type { ComponentProps, ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

/** True when `src` resolves to the page's own origin; anything else would be a remote fetch. */
export function isSameOriginUrl(src: string): boolean {
  if (typeof location === 'undefined') return false;
  try {
    return new URL(src, location.href).origin === location.origin;
  } catch {
    return false;
  }
}

function Link({ href, children, node: _node, ...rest }: ComponentProps<'a'> & { node?: unknown }) {
  // The URL filter empties every target it refuses; such a link keeps only its text.
  if (!href) return <>{children}</>;
  return (
    <a {...rest} href={href} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

function Image({ src, alt, node: _node, ...rest }: ComponentProps<'img'> & { node?: unknown }) {
  const url = typeof src === 'string' ? src : '';
  // An image from elsewhere would be a request the text's author chooses (a tracking pixel at
  // best), so it becomes a link the user may follow instead.
  if (url !== '' && isSameOriginUrl(url)) return <img {...rest} src={url} alt={alt ?? ''} />;
  const label: ReactNode = alt || url;
  if (url === '') return <>{alt ?? ''}</>;
  return <Link href={url}>{label}</Link>;
}

function Table({ node: _node, ...rest }: ComponentProps<'table'> & { node?: unknown }) {
  return (
    <div className="markdown-table" role="region" aria-label="Таблица в ответе" tabIndex={0}>
      <table {...rest} />
    </div>
  );
}

const components: Components = { a: Link, img: Image, table: Table };
const plugins = [remarkGfm];

export function MarkdownView({ content }: { content: string }) {
  return (
    <div className="say markdown">
      <Markdown remarkPlugins={plugins} skipHtml components={components}>
        {content}
      </Markdown>
    </div>
  );
}
