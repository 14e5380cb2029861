// The streamed-Markdown fixture: answers that reach every kind of block, and a check that feeds one
// to a streaming view in deltas and compares each state with the whole text's drawing. The states of
// all answers are split over several test files, so that no file runs long on a busy machine.

import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { MarkdownText, MarkdownView } from '../../src/content/MarkdownView';

export const wholeOf = (text: string) => (
  <div className="say markdown">
    <MarkdownText text={text} />
  </div>
);

export const whole = (text: string) => {
  const view = render(wholeOf(text));
  const html = view.container.innerHTML;
  view.unmount();
  return html;
};

export const DOCS: [string, string][] = [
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

export const DELTA_SIZES = [1, 7];

/**
 * Feeds `text` to one view in deltas of `size` characters, checking each state against the whole text's.
 * Each size feeds every state anew; the whole text's drawing of a state is made once for all sizes
 * (it costs as much as the streamed one, and a one-character delta reaches every state).
 */
export function streamAndCompare(text: string, size: number, drawn: Map<string, string>) {
  const view = render(<MarkdownView content="" streaming />);
  const reference = render(wholeOf(''));
  try {
    for (let end = size; ; end += size) {
      const shown = text.slice(0, Math.min(end, text.length));
      // The stream ends with its last delta: the view, now finished, stays drawn as the whole text.
      view.rerender(<MarkdownView content={shown} streaming={end < text.length} />);
      const got = view.container.innerHTML;
      let want = drawn.get(shown);
      if (want === undefined) {
        reference.rerender(wholeOf(shown));
        want = reference.container.innerHTML;
        drawn.set(shown, want);
      }
      if (got !== want) return { at: shown.length, got, want };
      if (end >= text.length) return null;
    }
  } finally {
    view.unmount();
    reference.unmount();
  }
}


/** The every-state check for the answers DOCS[from..to), one test per answer. */
export function describeStates(from: number, to: number) {
  afterEach(cleanup);
  describe('a streamed Markdown answer', () => {
    it.each(DOCS.slice(from, to))('is drawn as the whole text at every delta: %s', (_name, text) => {
      const drawn = new Map<string, string>();
      for (const size of DELTA_SIZES) expect(streamAndCompare(text, size, drawn)).toBeNull();
    });
  });
}
