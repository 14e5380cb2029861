import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), toAssetUrl: (path: string) => `asset:${path}` };
});

import { invoke } from '../../src/bridge';
import type { RunFile } from '../../src/feed/reducer';
import { RunFiles, type WaitingFile } from '../../src/feed/RunFiles';
import { FileViewer } from '../../src/content/FileViewer';
import { PATH_DIALOG_QUOTED } from '../../src/content/desktopOpen';
import { ReviewPanel, type ReviewItem } from '../../src/review/ReviewPanel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => {
  // The program's own window: a card's click asks the desktop to open the file.
  window.location.hash = '#window=native';
  vi.mocked(invoke).mockImplementation(() => Promise.resolve(null));
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  window.location.hash = '';
});

const W = '/home/me/work';

function cardOf(file: RunFile, pending: boolean, waiting?: WaitingFile, problem?: string) {
  const { container } = render(
    <RunFiles
      files={[file]}
      session="s1"
      pendingRels={new Set(pending ? [file.rel] : [])}
      problems={problem ? new Map([[file.rel, problem]]) : undefined}
      waiting={waiting ? new Map([[file.rel, waiting]]) : undefined}
      onAcceptFiles={vi.fn()}
      onContext={vi.fn()}
    />,
  );
  return container.querySelector('.run-file') as HTMLElement;
}

describe('a run file card names where its file goes, as the review drawer does', () => {
  // name, file, waits, review list entry, problem: the name, the place, the folders inside, whether it says it replaces a file
  it.each<[string, RunFile, boolean, WaitingFile | undefined, string | undefined, string, string, string, boolean]>([
    [
      'a file in a folder of the workspace that replaces one',
      { rel: 'x/y.txt', abs: `${W}/.kestrune/sessions/s1/out/x/y.txt`, size: 10, target: `${W}/x/y.txt` },
      true,
      { overwrites: true, target: `${W}/x/y.txt` },
      undefined,
      'y.txt',
      'Рабочая папка',
      'x',
      true,
    ],
    [
      'a long table deep in a connected folder, new there',
      {
        rel: '@projects/p1/отчёты/2026/квартальная-выгрузка-продаж-по-регионам.csv',
        abs: `${W}/.kestrune/sessions/s1/out/@projects/p1/отчёты/2026/квартальная-выгрузка-продаж-по-регионам.csv`,
        size: 10,
        target: '/home/me/Проект/отчёты/2026/квартальная-выгрузка-продаж-по-регионам.csv',
      },
      true,
      { overwrites: false, target: '/home/me/Проект/отчёты/2026/квартальная-выгрузка-продаж-по-регионам.csv' },
      undefined,
      'квартальная-выгрузка-продаж-по-регионам.csv',
      'Проект',
      'отчёты/2026',
      false,
    ],
    [
      'a file that no longer waits replaces nothing any more',
      { rel: 'x/y.txt', abs: `${W}/.kestrune/sessions/s1/out/x/y.txt`, size: 10, target: `${W}/x/y.txt` },
      false,
      { overwrites: true, target: `${W}/x/y.txt` },
      undefined,
      'y.txt',
      'Рабочая папка',
      'x',
      false,
    ],
    [
      'a file that can only be rejected replaces nothing',
      { rel: 'link/y.txt', abs: `${W}/.kestrune/sessions/s1/out/link/y.txt`, size: 10, target: `${W}/link/y.txt` },
      true,
      { overwrites: false, target: `${W}/link/y.txt`, destination_problem: true },
      'На пути к месту файла лежит ссылка',
      'y.txt',
      'Рабочая папка',
      'link',
      false,
    ],
    [
      'a file at the top of the workspace, from an old log without a destination',
      { rel: 'top.md', abs: `${W}/.kestrune/sessions/s1/out/top.md`, size: 10 },
      false,
      undefined,
      undefined,
      'top.md',
      'Рабочая папка',
      '',
      false,
    ],
  ])('%s', (_name, file, pending, waiting, problem, name, place, inside, replaces) => {
    const card = cardOf(file, pending, waiting, problem);
    expect(card.querySelector('.file-link')!.textContent).toContain(name);
    expect(card.querySelector('.review-place')!.textContent).toBe(place);
    expect(card.querySelector('.review-folder')?.textContent ?? '').toBe(inside);
    expect(card.textContent!.includes('заменит существующий файл')).toBe(replaces);
  });
});

describe('a run file card names its file the way the back-end takes it', () => {
  // The address the program gave, sent back as it is: while the file waits as its review address,
  // afterwards as a path, which the program reads back to exactly that name. Hard names included:
  // white space at either end (escaped), a byte that is not UTF-8, a backslash, NFD beside NFC.
  // The address, and the name as a person reads it on the card: its own letters, a mark only for what
  // cannot be seen (a space at an end, a byte, a control or odd space), a tag for a decomposed name.
  const rels: [string, string][] = [
    ['x/y.txt', 'y.txt'],
    ['bad\\xFF.txt', 'bad\\xFF.txt'],
    ['back\\\\slash.txt', 'back\\slash.txt'],
    ['\\x20notes.txt', '␣notes.txt'],
    ['twin.txt\\x20', 'twin.txt␣'],
    ['d\\x09/e\\xC2\\xA0.md', 'eU+00A0.md'],
    ['e\\xCC\\x81.txt', 'e\u0301.txtNFD'],
    ['é.txt', 'é.txt'],
  ];
  it.each(rels.flatMap(([rel, read]) => [true, false].map((pending) => [rel, read, pending] as const)))('%s reads %s (waits: %s)', async (rel, read, pending) => {
    const card = cardOf({ rel, abs: `${W}/.kestrune/sessions/s1/out/${rel}`, size: 1, target: `${W}/${rel}` }, pending);
    const button = card.querySelector('button.file-link') as HTMLButtonElement;
    // Never a form that another entry shares.
    expect(button.textContent).toBe(` ${read} · 1 Б`);
    await act(async () => fireEvent.click(button));
    expect(invoke).toHaveBeenCalledWith('file_open', { rel, scope: 's1', ...(pending ? { listed: true } : {}) });
  });
});

describe('an entry whose only problem is its destination', () => {
  it.each<[string, Partial<ReviewItem>, boolean]>([
    ['a file for a folder no longer connected', { problem: 'проект не подключён', destination_problem: true }, true],
    ['a link, which would be followed', { problem: 'символическая ссылка — её можно только отклонить' }, false],
    ['a plain file', {}, true],
  ])('%s is offered to open: %s', async (_name, extra, offered) => {
    const rel = '@projects/gone/n.txt';
    const { container } = render(
      <ReviewPanel
        items={[{ rel, abs: `/w/.kestrune/sessions/s1/out/${rel}`, size: 3, overwrites: false, target: `/w/${rel}`, ...extra }]}
        reload={vi.fn()}
        scope="s1"
      />,
    );
    fireEvent.click(container.querySelector('.review-trigger')!);
    const open = screen.queryByRole('button', { name: 'открыть' });
    expect(open !== null).toBe(offered);
    if (open === null) return;
    await act(async () => fireEvent.click(open));
    // In the program's window the desktop opens the waiting copy, named by its review address.
    expect(invoke).toHaveBeenCalledWith('file_open', { rel, scope: 's1', listed: true });
  });
});

describe('the viewer without a window', () => {
  // rel: the address; the program's abs of it, in the same shown form; the name as a person reads it;
  // the place for a file manager (none where the bytes are no text) and for a terminal (quoted as GNU
  // ls quotes names wherever a shell would read the raw path otherwise)
  it.each<[string, string, string, string | null, string]>([
    ['bad\\xFF.txt', '/w/.kestrune/sessions/s1/out/bad\\xFF.txt', 'bad\\xFF.txt', null, "$'/w/.kestrune/sessions/s1/out/bad\\xFF.txt'"],
    ['good.txt', '/w/.kestrune/sessions/s1/out/good.txt', 'good.txt', '/w/.kestrune/sessions/s1/out/good.txt', '/w/.kestrune/sessions/s1/out/good.txt'],
    ['twin.txt\\x20', '/w/.kestrune/sessions/s1/out/twin.txt\\x20', 'twin.txt␣', '/w/.kestrune/sessions/s1/out/twin.txt ', "'/w/.kestrune/sessions/s1/out/twin.txt '"],
    ['\\x20notes.txt', '/w/.kestrune/sessions/s1/out/\\x20notes.txt', '␣notes.txt', '/w/.kestrune/sessions/s1/out/ notes.txt', "'/w/.kestrune/sessions/s1/out/ notes.txt'"],
    ['cafe\\xCC\\x81.md', '/w/cafe\\xCC\\x81.md', 'cafe\u0301.mdNFD', '/w/cafe\u0301.md', "$'/w/cafe\\xCC\\x81.md'"],
  ])('shows %s as text and offers its own address in a tab and as its place', async (rel, abs, read, manager, terminal) => {
    window.location.hash = '#token=t';
    vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (args?.rel !== rel || args?.listed !== true) throw `не тот адрес ${String(args?.rel)}`;
      if (cmd === 'file_text') return 'text';
      if (cmd === 'file_abs') return abs;
      throw `нет команды ${cmd}`;
    });
    render(<FileViewer rel={rel} scope="s1" listed onClose={vi.fn()} />);
    await act(async () => {});
    const dialog = screen.getByRole('dialog');
    expect(dialog.querySelector('.viewer-name')!.textContent).toBe(read);
    expect(dialog.querySelector('.viewer-text')!.textContent).toBe('text');
    expect(screen.getByText('В новой вкладке').getAttribute('href')).toBe(`asset:${abs}`);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Где лежит файл' })));
    expect(screen.queryByText(PATH_DIALOG_QUOTED) !== null).toBe(manager === null);
    const field = (name: string) => (screen.getByRole('textbox', { name }) as HTMLInputElement).value;
    if (manager === terminal) {
      expect(field('Путь')).toBe(terminal);
    } else {
      expect(field('Для терминала')).toBe(terminal);
      if (manager === null) expect(screen.queryByRole('textbox', { name: 'Для файлового менеджера' })).toBeNull();
      else expect(field('Для файлового менеджера')).toBe(manager);
    }
  });
});
