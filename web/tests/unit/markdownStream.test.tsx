// A streamed answer is drawn block by block: whatever the deltas, every state must be drawn exactly
// as the whole text at that moment would be, and a delta must not render the finished blocks again.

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

import { MarkdownText, MarkdownView } from '../../src/content/MarkdownView';
import { MarkdownSplitter } from '../../src/content/markdownBlocks';

afterEach(cleanup);
beforeEach(() => {
  renderedChars = 0;
});

const wholeOf = (text: string) => (
  <div className="say markdown">
    <MarkdownText text={text} />
  </div>
);
const whole = (text: string) => {
  const view = render(wholeOf(text));
  const html = view.container.innerHTML;
  view.unmount();
  return html;
};

const DOCS: [string, string][] = [
  [
    'headings, paragraphs, lazy lines and setext headings',
    '# Итоги\n\nПервый абзац\nс ленивой строкой.\nЗаголовок второго уровня\n---\n\nЕщё абзац\n===\n\n***\n\nКонец.',
  ],
  [
    'tables, after a paragraph and alone',
    'Текст перед таблицей\n| Регион | Доля |\n|---|---:|\n| Север | 21% |\n| Юг | 34% |\n\n| a | b |\n| - | - |\n| 1 | 2 |\nстрока без черт\n\nПосле таблицы.',
  ],
  [
    'tight and loose lists, nested, ordered, task items',
    '- один\n- два\n\n- три, список стал свободным\n  - вложенный\n\n    продолжение вложенного\n\n1. первый\n2) другой список\n\n- [ ] задача\n- [x] сделано\n\nабзац\n\n* звезда\n\n+ плюс',
  ],
  [
    'code fences with blank lines, longer and tilde fences, indented code',
    'Код:\n\n```python\ndf = 1\n\n\nprint(df)\n```\n\n````\n```\nвнутри\n\n```\n````\n\n~~~\nтильды\n\n~~~\n\n    отступ\n\n    ещё отступ\nабзац',
  ],
  [
    'a fence inside a list item, then a fence at the margin',
    '- пункт\n  ```\n  код\n```\nтекст\n\nещё\n```\n\nпосле',
  ],
  [
    'quotes, HTML blocks and comments across blank lines',
    '> цитата\n>\n> вторая часть\n\n> другая цитата\n\n<!-- комментарий\n\n# не заголовок\n\n-->\nтекст\n\n<div>\nблок\n\n*снова markdown*\n\n<pre>\nа\n\nб\n</pre>\n\nконец',
  ],
  [
    'footnotes used before their definitions',
    'Сумма сходится[^1], выбросы отмечены[^note].\n\nЕщё абзац.\n\n[^1]: По итогу файла.\n[^note]: Три сигмы.\n\n    с отступом в сноске\n\nПосле сносок.',
  ],
  [
    'inline links, autolinks, images and unsafe addresses',
    'См. [отчёт](https://example.org/a?b=1) и <https://example.org/x>, www.example.com.\n\n![график](chart.png) и ![внешний](https://example.org/p.png)\n\n[опасная](javascript:alert(1)) и <b>жирный</b> ~~зачёркнуто~~ `код`\n\n| [a](docs/a.md) | b |\n|---|---|\n| ![x](x.png) | <i>y</i> |',
  ],
  [
    'link references defined after their use',
    'См. [отчёт][r] и [источник].\n\n- пункт со [ссылкой][r]\n\n[r]: https://example.org/report "Отчёт"\n[источник]: docs/a.md\n\nКонец.',
  ],
];

/** Feeds `text` to one view in deltas of `size` characters, checking each state against the whole text's. */
function streamAndCompare(text: string, size: number) {
  const view = render(<MarkdownView content="" streaming />);
  const reference = render(wholeOf(''));
  try {
    for (let end = size; ; end += size) {
      const shown = text.slice(0, Math.min(end, text.length));
      // The stream ends with its last delta: the view, now finished, stays drawn as the whole text.
      view.rerender(<MarkdownView content={shown} streaming={end < text.length} />);
      reference.rerender(wholeOf(shown));
      const got = view.container.innerHTML;
      const want = reference.container.innerHTML;
      if (got !== want) return { at: shown.length, got, want };
      if (end >= text.length) return null;
    }
  } finally {
    view.unmount();
    reference.unmount();
  }
}

describe('a streamed Markdown answer', () => {
  it.each(DOCS)('is drawn as the whole text at every delta: %s', (_name, text) => {
    for (const size of [1, 7]) expect(streamAndCompare(text, size)).toBeNull();
  }, 60000);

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
    const text = Array.from({ length: 40 }, (_, i) => section(i)).join('');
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
    expect(Math.max(...perDelta)).toBeLessThan(4 * section(39).length);
    expect(view.container.innerHTML).toBe(whole(text));
  }, 60000);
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
