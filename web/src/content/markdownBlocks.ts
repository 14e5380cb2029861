// Cuts a growing Markdown text into its top-level blocks so that a streamed answer renders its
// finished blocks once and only the last, still growing block anew on every delta.
//
// The cut points come from the parser itself, never from guessing at blank lines: the text after
// the last cut is parsed, and every top-level block that another block already follows is closed
// for good (a closed block never changes with later text), so it becomes a finished chunk. A text
// cut at such points renders to exactly what the whole text renders to, because a top-level block
// starts from a clean parser state. The one thing that reaches across blocks is a definition
// (a link reference or a footnote, which may come after its use): as soon as a text holds one,
// the splitter gives the whole text as one chunk.
//
// The parse that finds the cuts also gives each chunk's tree, so that a chunk can be drawn without
// being parsed again (markdownTree.ts).

import type { Root, RootContent } from 'mdast';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { keepLinkBackslashes } from './linkDestinations';

const parser = unified().use(remarkParse).use(remarkGfm);

/** The result: finished chunks (each ends where the next top-level block's line begins) and the last one. */
export interface MarkdownChunks {
  done: readonly string[];
  last: string;
  /**
   * The parsed blocks of each chunk, in the same order, when the text is cut; absent when it is
   * given whole. A tree's positions count from the start of the text the splitter parsed, not of
   * the chunk.
   */
  trees?: { done: readonly Root[]; last: Root };
}

function holdsDefinition(nodes: readonly RootContent[]): boolean {
  for (const node of nodes) {
    if (node.type === 'definition' || node.type === 'footnoteDefinition') return true;
    if ('children' in node && holdsDefinition(node.children as RootContent[])) return true;
  }
  return false;
}

/**
 * Remembers the cuts of the last text it was given; a text that extends it is parsed only from the
 * last cut on. Any other text starts it afresh.
 */
export class MarkdownSplitter {
  private done: string[] = [];
  private doneTrees: Root[] = [];
  /** The finished chunks joined: the part of the text that is not parsed again. */
  private prefix = '';
  private whole = false;
  private lastText: string | null = null;
  private lastResult: MarkdownChunks = { done: [], last: '' };

  split(text: string): MarkdownChunks {
    if (text === this.lastText) return this.lastResult;
    // Only an extension keeps the cuts: a changed last block may no longer close the one above.
    if (this.lastText === null || !text.startsWith(this.lastText)) {
      this.done = [];
      this.doneTrees = [];
      this.prefix = '';
      this.whole = false;
    }
    this.lastText = text;
    let lastTree: Root | null = null;
    if (!this.whole) {
      const tail = text.slice(this.prefix.length);
      const tree = parser.parse(tail) as Root;
      keepLinkBackslashes(tree, tail);
      if (holdsDefinition(tree.children)) {
        this.whole = true;
      } else {
        // Each block after the first that starts on a later line than the cut before it closes
        // the block above it.
        let cut = 0;
        const added: string[] = [];
        const addedTrees: Root[] = [];
        let blocks: RootContent[] = tree.children.slice(0, 1);
        for (const node of tree.children.slice(1)) {
          const offset = node.position?.start.offset;
          if (offset !== undefined) {
            const lineStart = tail.lastIndexOf('\n', offset - 1) + 1;
            if (lineStart > cut) {
              added.push(tail.slice(cut, lineStart));
              addedTrees.push({ type: 'root', children: blocks });
              blocks = [];
              cut = lineStart;
            }
          }
          blocks.push(node);
        }
        lastTree = { type: 'root', children: blocks };
        if (added.length > 0) {
          this.done = [...this.done, ...added];
          this.doneTrees = [...this.doneTrees, ...addedTrees];
          this.prefix = text.slice(0, this.prefix.length + cut);
        }
      }
    }
    this.lastResult =
      lastTree === null
        ? { done: [], last: text }
        : { done: this.done, last: text.slice(this.prefix.length), trees: { done: this.doneTrees, last: lastTree } };
    return this.lastResult;
  }
}
