import { act, cleanup, fireEvent, render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), toAssetUrl: (path: string) => `asset:${path}` };
});

import { invoke } from '../../src/bridge';
import { CutPath, fitPathMiddle } from '../../src/content/CutPath';
import { MarkdownView } from '../../src/content/MarkdownView';
import { MarkdownFilesContext } from '../../src/content/markdownLinks';
import { Feed } from '../../src/feed/Feed';
import { ProjectNamesContext, projectNames, showProjectPaths } from '../../src/feed/projectNames';
import type { FeedItem, ToolEntry } from '../../src/feed/reducer';
import { ToolCard } from '../../src/feed/ToolCard';
import { ReviewPanel } from '../../src/review/ReviewPanel';
import { charCount, cutPathMiddle } from '../../src/text';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => {
  vi.mocked(invoke).mockImplementation(() => Promise.resolve(null));
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const ID = 'p-4afebfb828fe9cb522893668';
// Paths in the lossless form the status gives (folders_shown): "/" is the only separator.
const names = projectNames(new Map([[ID, '/home/me/Проект/'], ['p-2', '/mnt/Work/Гамма'], ['p-3', '/srv/a\\\\b'], ['p-4', '/srv/proj\\x20']]));

function withNames(node: ReactNode) {
  return render(<ProjectNamesContext.Provider value={names}>{node}</ProjectNamesContext.Provider>);
}

describe('connected folders shown by their names', () => {
  it.each([
    [`@projects/${ID}/заметка.md`, 'Проект/заметка.md'],
    [`@projects/${ID}`, 'Проект'],
    [`найдено: @projects/${ID}/a.md:3: x\n@projects/p-2/b.md:1: y`, 'найдено: Проект/a.md:3: x\nГамма/b.md:1: y'],
    ['@projects/p-unknown/a.md', '@projects/p-unknown/a.md'],
    [`@projects/${ID}x/a.md`, `@projects/${ID}x/a.md`],
    ['notes/a.md', 'notes/a.md'],
    // A backslash belongs to the folder's name, and so does white space at its end.
    ['@projects/p-3/x.md', 'a\\\\b/x.md'],
    ['@projects/p-4/x.md', 'proj\\x20/x.md'],
  ])('%j → %j', (text, want) => {
    expect(showProjectPaths(text, names)).toBe(want);
  });

  it('shows them in a tool card’s summary, arguments and result', () => {
    const entry: ToolEntry = {
      id: 't1',
      tool: 'grep',
      args: { pattern: 'итог', path: `@projects/${ID}` },
      status: 'ok',
      output: `@projects/${ID}/заметка.md:2: итог`,
    };
    const { container } = withNames(<ToolCard entry={entry} onAnswer={() => {}} />);
    fireEvent.click(container.querySelector('.tool-head')!);
    expect(container.textContent).not.toContain('@projects/');
    expect(container.querySelector('.tool-output')!.textContent).toBe('Проект/заметка.md:2: итог');
    expect(container.querySelector('.tool-args')!.textContent).toContain('"path": "Проект"');
    // What the card was given is left as it was: the model's own path.
    expect(entry.args).toEqual({ pattern: 'итог', path: `@projects/${ID}` });
  });

  it('shows them in the feed: sent chips, file cards, notes and errors; the menu still gets the id', async () => {
    const rel = `@projects/${ID}/docs/итоги.html`;
    const items: FeedItem[] = [
      { type: 'user', text: 'Прочитай', attachments: [`@projects/${ID}/заметка.md`], steer: false },
      { type: 'error', message: `нет файла @projects/${ID}/старое.md` },
      { type: 'auto_accept', files: [`@projects/${ID}/a.md`, 'b.md'] },
      {
        type: 'end',
        reason: 'done',
        review: 0,
        reviewRels: [],
        files: [{ rel, abs: `/w/.kestrune/sessions/s1/out/${rel}`, size: 2048, target: '/home/me/Проект/docs/итоги.html' }],
        autoAccepted: 0,
        autoAcceptError: '',
      },
    ];
    const { container } = withNames(
      <Feed items={items} onAnswer={() => {}} workspace="/w" session="s1" pendingRels={new Set()} />,
    );
    expect(container.textContent).not.toContain('@projects/');
    const chip = container.querySelector('.msg.user .chip') as HTMLElement;
    expect(chip.textContent).toBe(' Проект/заметка.md');
    expect(chip.title).toBe('Проект/заметка.md');
    expect(container.querySelector('.msg.error')!.textContent).toBe('⚠ нет файла Проект/старое.md');
    expect(container.textContent).toContain('✓ Применено автоматически: Проект/a.md, b.md');
    const link = container.querySelector('.run-file .file-link') as HTMLElement;
    expect(link.title).toBe('Проект/docs/итоги.html · 2.0 КБ — открыть, ПКМ — меню');
    expect(container.querySelector('iframe.widget-frame')!.getAttribute('title')).toBe('Проект/docs/итоги.html');

    // The menu of the chip works on the path the program knows.
    fireEvent.contextMenu(chip);
    fireEvent.click(document.querySelector('.ctx-menu [role="menuitem"]')!);
    await act(async () => {});
    expect(document.querySelector('.viewer-head')!.textContent).toBe('заметка.mdПроект✕');
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_text', { rel: `@projects/${ID}/заметка.md`, scope: 's1' });
  });

  it.each([false, true])('shows them in answers (streamed: %s), in links’ tooltips and in review items without a destination', (streaming) => {
    const view = vi.fn();
    const { container } = withNames(
      <MarkdownFilesContext.Provider value={{ scope: 's1', view }}>
        <MarkdownView
          streaming={streaming}
          content={`См. [@projects/${ID}/заметка.md](@projects/${ID}/заметка.md) и \`@projects/p-2/b.md\`.`}
        />
      </MarkdownFilesContext.Provider>,
    );
    expect(container.textContent).toBe('См. Проект/заметка.md и Гамма/b.md.');
    const link = container.querySelector('a.md-file') as HTMLAnchorElement;
    expect(link.title).toBe('Проект/заметка.md');
    expect(decodeURI(link.getAttribute('href')!)).toBe(`@projects/${ID}/заметка.md`);
    fireEvent.click(link);
    expect(view).toHaveBeenCalledWith(`@projects/${ID}/заметка.md`);
    cleanup();

    const item = { rel: `@projects/${ID}/a.md`, abs: '/w/a.md', size: 1, overwrites: false, target: '' };
    const panel = withNames(<ReviewPanel items={[item]} reload={() => {}} scope="s1" />);
    fireEvent.click(panel.container.querySelector('.review-trigger')!);
    expect((document.querySelector('.review-item .name') as HTMLElement).title).toBe('Проект/a.md');
  });
});

describe('a long path cut in its middle', () => {
  it.each([
    ['Проект/docs/notes.md', 30, 'Проект/docs/notes.md'],
    ['Проект/docs/notes.md', 20, 'Проект/docs/notes.md'],
    // The beginning ends with a whole folder when that keeps half its room, else where it ends.
    ['Проект/docs/2026/отчёты/квартал/notes.md', 20, 'Проект/…/notes.md'],
    ['Проект/docs/2026/отчёты/квартал/notes.md', 24, 'Проект/docs/…/notes.md'],
    ['Проект/очень-длинная-папка/notes.md', 26, 'Проект/очень-дли…/notes.md'],
    ['Проект/docs/2026/отчёты/квартал/notes.md', 11, 'П…/notes.md'],
    // A name that alone does not fit keeps its beginning and its end (the extension).
    ['Проект/docs/очень-длинное-имя-файла.csv', 11, 'Проек…а.csv'],
    ['очень-длинное-имя-файла.csv', 9, 'очен….csv'],
    // Characters, not UTF-16 units: a pair is never split.
    ['😀😀😀😀😀😀😀😀/b.md', 9, '😀😀😀…/b.md'],
    ['abc/def.md', 1, '…'],
  ])('%j in %i characters is %j', (path, n, want) => {
    const cut = cutPathMiddle(path, n);
    expect(cut).toBe(want);
    expect(charCount(cut)).toBeLessThanOrEqual(n);
  });

  it('fits the longest cut into the width the element has, and the whole path when it fits', () => {
    // A one-line element 120 pixels wide, 10 pixels a character.
    const el = document.createElement('span');
    Object.defineProperty(el, 'scrollWidth', { get: () => charCount(el.textContent ?? '') * 10 });
    Object.defineProperty(el, 'clientWidth', { get: () => Math.min(el.scrollWidth, 120) });
    fitPathMiddle(el, 'Проект/docs/2026/notes.md');
    expect(el.textContent).toBe('Пр…/notes.md');
    fitPathMiddle(el, 'Проект/a.md');
    expect(el.textContent).toBe('Проект/a.md');
  });

  it('shows the folder’s name and the whole path when nothing has to be cut', () => {
    const { container } = withNames(<CutPath className="chip-name" path={`@projects/${ID}/docs/notes.md`} />);
    expect(container.textContent).toBe('Проект/docs/notes.md');
  });
});
