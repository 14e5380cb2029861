// Renders the model's answers and other Markdown texts. The text is untrusted: raw HTML is
// dropped, every URL goes through the renderer's default filter, and nothing is fetched from
// another origin just because a text names it.
//
// A streamed answer grows by small deltas: the text is drawn as its top-level blocks, each block
// by its own memoized renderer, so a delta renders only the block it grew (see markdownBlocks.ts).
// The blocks are joined as the renderer joins them, so the result is the whole text's. Each block
// is drawn from the tree that cutting the text gave, not parsed a second time (markdownTree.ts).
// A text that never streamed while shown is drawn whole.

import { Fragment, memo, useContext, useMemo, useRef, type ComponentProps, type ReactNode } from 'react';
import type { Root as HastRoot } from 'hast';
import type { Root } from 'mdast';
import Markdown, { type Components, type Options } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { visit } from 'unist-util-visit';
import { showProjectPaths, useProjectNames, type ProjectNames } from '../feed/projectNames';
import { MarkdownSplitter } from './markdownBlocks';
import { treeRenderer, type TreeRenderer } from './markdownTree';
import { remarkKeepLinkBackslashes } from './linkDestinations';
import { MarkdownFilesContext, MarkdownLink, WorkspaceImage, workspaceRel } from './markdownLinks';

/** True when `src` resolves to the page's own origin; anything else would be a remote fetch. */
export function isSameOriginUrl(src: string): boolean {
  if (typeof location === 'undefined') return false;
  try {
    return new URL(src, location.href).origin === location.origin;
  } catch {
    return false;
  }
}

const Link = MarkdownLink;

function Image({ src, alt, node: _node, ...rest }: ComponentProps<'img'> & { node?: unknown }) {
  const url = typeof src === 'string' ? src : '';
  const files = useContext(MarkdownFilesContext);
  const rel = files && url !== '' ? workspaceRel(url) : null;
  if (files && rel !== null) return <WorkspaceImage rel={rel} alt={alt ?? ''} files={files} />;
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
const plugins = [remarkGfm, remarkKeepLinkBackslashes];

type HastNode = { type: string; properties?: Record<string, unknown>; children?: HastNode[] };

/**
 * The footnotes' heading carries a fixed id that their references point at; with several answers
 * on the page it gets the answer's prefix like every other id of the footnotes.
 */
function prefixFootnoteLabel(prefix: string) {
  const label = 'footnote-label';
  const visit = (node: HastNode) => {
    const props = node.properties;
    if (props) {
      if (props.id === label) props.id = prefix + label;
      const described = props.ariaDescribedBy;
      if (Array.isArray(described)) props.ariaDescribedBy = described.map((d) => (d === label ? prefix + label : d));
    }
    node.children?.forEach(visit);
  };
  return () => visit;
}

/**
 * An answer names a connected folder's files by the folder's id, as its tools do; the reader sees
 * the folder's name in the text, while a link's target keeps the path the program knows.
 */
function showFolderNames(names: ProjectNames) {
  return () => (tree: HastRoot) => {
    if (names.size === 0) return;
    visit(tree, 'text', (node) => {
      node.value = showProjectPaths(node.value, names);
    });
  };
}

function footnoteBackLabel(referenceIndex: number, rereferenceIndex: number): string {
  return `Вернуться к ссылке ${referenceIndex + 1}${rereferenceIndex > 1 ? `-${rereferenceIndex}` : ''}`;
}

const DEFAULT_ID_PREFIX = 'user-content-';

const NO_NAMES: ProjectNames = new Map();

function renderOptions(idPrefix: string, names: ProjectNames = NO_NAMES) {
  const remarkRehypeOptions: Options['remarkRehypeOptions'] = {
    clobberPrefix: idPrefix,
    footnoteLabel: 'Примечания',
    footnoteBackLabel,
  };
  return { remarkRehypeOptions, rehypePlugins: [prefixFootnoteLabel(idPrefix), showFolderNames(names)] };
}

/**
 * One piece of Markdown as the renderer draws it, without the surrounding block. `idPrefix` starts
 * every id the text makes (its footnotes), so that ids stay unique among several answers.
 */
export const MarkdownText = memo(function MarkdownText({
  text,
  idPrefix = DEFAULT_ID_PREFIX,
}: {
  text: string;
  idPrefix?: string;
}) {
  const names = useProjectNames();
  const options = useMemo(() => renderOptions(idPrefix, names), [idPrefix, names]);
  return (
    <Markdown
      remarkPlugins={plugins}
      remarkRehypeOptions={options.remarkRehypeOptions}
      rehypePlugins={options.rehypePlugins}
      skipHtml
      components={components}
    >
      {text}
    </Markdown>
  );
});

// A short text with the constructs answers use most.
const WARM_TEXT = `## Итоги

Текст с **выделением**, *курсивом*, \`кодом\` и [ссылкой](https://example.org/).

| A | B |
|---|--:|
| 1 | 2 |

- пункт
1. шаг

> цитата

\`\`\`python
print(1)
\`\`\`
`;

let warmed = false;

/**
 * Parses a short text and turns it into elements, nothing drawn, both as a finished text is drawn
 * and as a streamed one is (cut into blocks, each drawn from its tree): run while the page would
 * only wait, it spares the feed's first drawing the renderer's cold start (several tens of ms).
 * Only the first call does anything.
 */
export function warmMarkdown(): void {
  if (warmed) return;
  warmed = true;
  Markdown({ children: WARM_TEXT, remarkPlugins: plugins, skipHtml: true, components });
  const render = treeRenderer({ ...renderOptions(DEFAULT_ID_PREFIX), components });
  const { trees } = new MarkdownSplitter().split(WARM_TEXT);
  if (trees) for (const tree of [...trees.done, trees.last]) render(tree);
}

/** One chunk of a streamed text: drawn from its tree when the cut gave one, else from its text. */
const MarkdownChunk = memo(function MarkdownChunk({
  text,
  tree,
  render,
  idPrefix,
}: {
  text: string;
  tree: Root | undefined;
  render: TreeRenderer;
  idPrefix?: string;
}) {
  return tree === undefined ? <MarkdownText text={text} idPrefix={idPrefix} /> : render(tree);
});

/**
 * `idPrefix` starts the ids the text makes (its footnotes and their links); a host that shows
 * several answers gives each its own (`useAnswerIdPrefix` in markdownLinks).
 */
export function MarkdownView({
  content,
  idPrefix,
  streaming = false,
}: {
  content: string;
  idPrefix?: string;
  /** The text grows while it is shown: from then on it is drawn by its blocks. */
  streaming?: boolean;
}) {
  const splitter = useRef<MarkdownSplitter | null>(null);
  if (streaming) splitter.current ??= new MarkdownSplitter();
  const renderer = useRef<{ idPrefix: string | undefined; names: ProjectNames; render: TreeRenderer } | null>(null);
  const names = useProjectNames();
  // A finished text (a stored answer, a note) is parsed once, whole; cutting it into blocks would
  // parse it twice.
  if (splitter.current === null) {
    return (
      <div className="say markdown">
        <MarkdownText text={content} idPrefix={idPrefix} />
      </div>
    );
  }
  if (renderer.current === null || renderer.current.idPrefix !== idPrefix || renderer.current.names !== names) {
    const render = treeRenderer({ ...renderOptions(idPrefix ?? DEFAULT_ID_PREFIX, names), components });
    renderer.current = { idPrefix, names, render };
  }
  const render = renderer.current.render;
  const { done, last, trees } = splitter.current.split(content);
  // The renderer puts a line feed between top-level blocks; so do the joins here.
  return (
    <div className="say markdown">
      {done.map((chunk, i) => (
        <Fragment key={i}>
          {i > 0 && '\n'}
          <MarkdownChunk text={chunk} tree={trees?.done[i]} render={render} idPrefix={idPrefix} />
        </Fragment>
      ))}
      {done.length > 0 && '\n'}
      <MarkdownChunk text={last} tree={trees?.last} render={render} idPrefix={idPrefix} />
    </div>
  );
}
