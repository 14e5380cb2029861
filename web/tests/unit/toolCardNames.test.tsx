// A file tool's card reads the names in its arguments and its answer as a person reads them, while the
// text of a file and grep's pattern stay as they are.

import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ToolCard } from '../../src/feed/ToolCard';

afterEach(cleanup);

const MAC_FOLDER = 'Новыи\\xCC\\x86 проект Е\\xCC\\x88лки';
const MAC_READ = 'Новыи\u0306 проект Е\u0308лкиNFD';

/** The card opened: its summary, arguments and answer as text on screen, and the marks' tooltips. */
function card(tool: string, args: unknown, output: string, status: 'ok' | 'error' = 'ok') {
  const view = render(<ToolCard entry={{ id: 't', tool, args, status, output }} onAnswer={() => {}} />);
  fireEvent.click(view.container.querySelector('.tool-head')!);
  const text = (selector: string) => view.container.querySelector(selector)!.textContent;
  return { sum: text('.sum'), args: text('.tool-args'), output: text('.tool-output') };
}

describe('a file tool card', () => {
  it.each([
    // tool, arguments, answer, status, what the summary, the arguments and the answer read
    [
      'glob',
      { pattern: `${MAC_FOLDER}/*.txt` },
      `${MAC_FOLDER}/a.txt\nproj\\x20/Отчёт [финал].docx`,
      'ok',
      `${MAC_READ}/*.txt`,
      `{\n  "pattern": "${MAC_READ}/*.txt"\n}`,
      `${MAC_READ}/a.txt\nproj␣/Отчёт [финал].docx`,
    ],
    [
      'list',
      { path: MAC_FOLDER },
      'Отче\\xCC\\x88т за маи\\xCC\\x86.txt  (1,2 КБ)\nпапка\\x20/\na\\\\b.txt  (3 Б)\nbad\\xFF/',
      'ok',
      MAC_READ,
      `{\n  "path": "${MAC_READ}"\n}`,
      'Отче\u0308т за маи\u0306.txtNFD  (1,2 КБ)\nпапка␣/\na\\b.txt  (3 Б)\nbad\\xFF/',
    ],
    [
      'grep',
      { pattern: 'итог\\s+\\d', include: 'proj\\x20/**/*.md' },
      'proj\\x20/Отче\\xCC\\x88т.md:12: итог 5 \\x41',
      'ok',
      '/итог\\s+\\d/ в proj␣/**/*.md',
      '{\n  "pattern": "итог\\\\s+\\\\d",\n  "include": "proj␣/**/*.md"\n}',
      'proj␣/Отче\u0308т.mdNFD:12: итог 5 \\x41',
    ],
    [
      'read',
      { path: 'plan\\xE2\\x80\\x8B.txt', offset: 3 },
      'строка с текстом \\xFF и «a\\x20»',
      'ok',
      'planU+200B.txt (с 3 строки)',
      '{\n  "path": "planU+200B.txt",\n  "offset": 3\n}',
      'строка с текстом \\xFF и «a\\x20»',
    ],
    [
      'delete',
      { path: 'twin.txt\\x20' },
      'Нет файла «twin.txt\\x20».',
      'error',
      'twin.txt␣',
      '{\n  "path": "twin.txt␣"\n}',
      'Нет файла «twin.txt␣».',
    ],
  ] as const)('%s', (tool, args, output, status, sum, shownArgs, shownOutput) => {
    const got = card(tool, args, output, status);
    expect(got.sum).toBe(sum);
    expect(got.args).toBe(shownArgs);
    expect(got.output).toBe(shownOutput);
  });
});
