// A streamed answer is drawn block by block: a delta must not render the finished blocks again, and
// the blocks are cut where the parser says. That every state is drawn exactly as the whole text at
// that moment would be is checked answer by answer in markdownStream*States.test.tsx.

import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Counts the characters handed to the renderer, as text or as parsed blocks, to see how much each
// delta re-renders.
let renderedChars = 0;
vi.mock('react-markdown', async (importOriginal) => {
  const real = await importOriginal<typeof import('react-markdown')>();
  const Counting = (props: Parameters<typeof real.default>[0]) => {
    renderedChars += typeof props.children === 'string' ? props.children.length : 0;
    return real.default(props);
  };
  return { ...real, default: Counting };
});
vi.mock('../../src/content/markdownTree', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/content/markdownTree')>();
  const treeRenderer: typeof real.treeRenderer = (options) => {
    const render = real.treeRenderer(options);
    return (tree) => {
      for (const block of tree.children) {
        renderedChars += (block.position?.end.offset ?? 0) - (block.position?.start.offset ?? 0);
      }
      return render(tree);
    };
  };
  return { ...real, treeRenderer };
});

import { MarkdownView } from '../../src/content/MarkdownView';
import { MarkdownSplitter } from '../../src/content/markdownBlocks';
import { DOCS, whole } from './markdownStates';

afterEach(cleanup);
beforeEach(() => {
  renderedChars = 0;
});

describe('a streamed Markdown answer', () => {
  it('is drawn as the whole text when given at once, and when a text is replaced by another', () => {
    const all = DOCS.map(([, text]) => text).join('\n\n');
    const view = render(<MarkdownView content={all} />);
    expect(view.container.innerHTML).toBe(whole(all));
    view.rerender(<MarkdownView content={DOCS[2][1]} />);
    expect(view.container.innerHTML).toBe(whole(DOCS[2][1]));
  });

  it('renders only the growing block on each delta, however long the answer already is', () => {
    const section = (i: number) =>
      `## Раздел ${i}\n\nАбзац ${i} с **жирным** словом.\n\n| a | b |\n|---|---|\n| ${i} | 2 |\n\n- x\n- y\n\n\`\`\`\nкод ${i}\n\n\`\`\`\n\n`;
    const text = Array.from({ length: 24 }, (_, i) => section(i)).join('');
    const view = render(<MarkdownView content="" streaming />);
    const perDelta: number[] = [];
    for (let end = 20; end < text.length + 20; end += 20) {
      renderedChars = 0;
      view.rerender(<MarkdownView content={text.slice(0, end)} streaming />);
      perDelta.push(renderedChars);
    }
    // Re-rendering the whole text would cost up to its full length per delta; only the newest
    // block and the one just finished are rendered here.
    expect(Math.min(...perDelta)).toBeGreaterThan(0);
    expect(Math.max(...perDelta)).toBeLessThan(4 * section(23).length);
    expect(view.container.innerHTML).toBe(whole(text));
  });
});

describe('MarkdownSplitter', () => {
  it('cuts at the lines where top-level blocks start, keeping every character', () => {
    const splitter = new MarkdownSplitter();
    const text = '# a\n\npara\nlazy\n\n- x\n\n- y\n\n```\n\n```\ntail';
    const { done, last } = splitter.split(text);
    expect([...done, last]).toEqual(['# a\n\n', 'para\nlazy\n\n', '- x\n\n- y\n\n', '```\n\n```\n', 'tail']);
  });

  it('keeps a text with a definition in one piece', () => {
    const splitter = new MarkdownSplitter();
    expect(splitter.split('a\n\nb').done).toEqual(['a\n\n']);
    expect(splitter.split('a\n\nb\n\n> [x]: /u\n\nc')).toEqual({ done: [], last: 'a\n\nb\n\n> [x]: /u\n\nc' });
  });
});
