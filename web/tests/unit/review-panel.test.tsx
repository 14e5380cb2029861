import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn() };
});

import { invoke } from '../../src/bridge';
import { Drawer } from '../../src/review/Drawer';
import { ProjectNamesContext } from '../../src/feed/projectNames';
import { reviewDestination } from '../../src/review/destination';
import { ReviewPanel, type ReviewItem } from '../../src/review/ReviewPanel';

let answers: Record<string, (args: Record<string, unknown>) => unknown>;

// The program's own window, where the desktop opens files; a suite without a window says so.
beforeEach(() => {
  window.location.hash = '#window=native';
});
afterEach(() => {
  window.location.hash = '';
});

beforeEach(() => {
  answers = {};
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    const answer = answers[cmd];
    if (!answer) throw `нет команды ${cmd}`;
    return answer(args ?? {});
  });
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const flush = () => act(async () => {});

const item = (rel: string, extra: Partial<ReviewItem> = {}): ReviewItem => ({
  rel,
  abs: `/sandbox/${rel}`,
  size: 2048,
  overwrites: false,
  target: `/home/me/work/${rel}`,
  ...extra,
});

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

function openPanel(props: Partial<Parameters<typeof ReviewPanel>[0]> = {}) {
  const reload = vi.fn();
  const view = render(<ReviewPanel items={[item('a.txt')]} reload={reload} scope="s1" {...props} />);
  fireEvent.click(view.container.querySelector('.review-trigger')!);
  return { ...view, reload };
}

describe('ReviewPanel', () => {
  it('draws nothing without items', () => {
    const { container } = render(<ReviewPanel items={[]} reload={() => {}} scope="s1" />);
    expect(container.innerHTML).toBe('');
  });

  it('counts a single item and still offers to accept all of it', () => {
    const { container } = openPanel();
    expect(container.querySelector('.review-trigger')!.textContent).toBe('Файлы на проверке 1');
    expect(screen.getByRole('dialog', { name: 'Файлы на проверке' })).toBeDefined();
    expect(button('Принять все (1)').disabled).toBe(false);
  });

  it('names a row by its whole file name, then the place it goes; the whole destination is the tooltip', () => {
    openPanel({
      items: [
        item('a.txt', { overwrites: true, size: 10 }),
        item('docs/2024/report.md'),
        item('notes/report.md'),
        item('b/c.txt', { target: '' }),
        item('@projects/p-f53a9c/договоры/договор поставки с ООО «Ромашка» 2026.docx', {
          target: '/home/me/Клиенты/Ромашка/договоры/договор поставки с ООО «Ромашка» 2026.docx',
        }),
      ],
    });
    const names = [...document.querySelectorAll('.review .name')];
    const parts = names.map((n) => [
      n.querySelector('.review-file')?.textContent,
      n.querySelector('.review-place')?.textContent,
      n.querySelector('.review-folder')?.textContent ?? null,
      n.getAttribute('title'),
    ]);
    expect(parts).toEqual([
      ['a.txt', 'Рабочая папка', null, '/home/me/work/a.txt'],
      ['report.md', 'Рабочая папка', 'docs/2024', '/home/me/work/docs/2024/report.md'],
      ['report.md', 'Рабочая папка', 'notes', '/home/me/work/notes/report.md'],
      ['c.txt', 'Рабочая папка', 'b', 'b/c.txt'],
      [
        'договор поставки с ООО «Ромашка» 2026.docx',
        'Ромашка',
        'договоры',
        '/home/me/Клиенты/Ромашка/договоры/договор поставки с ООО «Ромашка» 2026.docx',
      ],
    ]);
    // The replacement is a warning, set apart from the size.
    const warning = document.querySelector('.review-item .warn')!;
    expect(warning.textContent).toBe(' · заменит существующий файл');
    expect(warning.parentElement!.textContent).toBe('10 Б · заменит существующий файл');
    expect(document.querySelectorAll('.review-item .warn')).toHaveLength(1);
  });

  it('while the run goes, holds back every decision but still opens files', async () => {
    answers.file_open = () => null;
    answers.file_text = () => 'текст';
    openPanel({ running: true });
    expect(screen.getByText('Файлы можно просмотреть сейчас. Приёмка станет доступна, когда задача завершится.')).toBeDefined();
    for (const name of ['Принять все (1)', 'Отклонить все', 'Принять', 'Отклонить']) expect(button(name).disabled).toBe(true);

    fireEvent.click(button('открыть'));
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_open', { rel: 'a.txt', scope: 's1', listed: true });

    fireEvent.contextMenu(document.querySelector('.review .name')!);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Открыть в просмотрщике' }));
    await flush();
    expect(document.querySelector('.modal-bg > .viewer .viewer-text')?.textContent).toBe('текст');
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_text', { rel: 'a.txt', scope: 's1', listed: true });
    expect(vi.mocked(invoke).mock.calls.some(([cmd]) => cmd === 'review_accept' || cmd === 'review_reject')).toBe(false);
  });

  it('the old shared sandbox shows its own note and accepts whatever runs', () => {
    openPanel({ scope: '@legacy', running: true });
    expect(screen.getByRole('dialog', { name: 'Файлы из старой песочницы' })).toBeDefined();
    expect(screen.getByText('Эти файлы остались от старых запусков, когда песочница была общей.')).toBeDefined();
    expect(screen.queryByText(/Приёмка станет доступна/)).toBeNull();
    expect(button('Принять все (1)').disabled).toBe(false);
  });

  it('reports the count the back-end accepted, then reloads', async () => {
    let answer: (v: unknown) => void = () => {};
    answers.review_accept = () => new Promise((resolve) => (answer = resolve));
    const { reload } = openPanel({ items: [item('a.txt'), item('b.txt'), item('c.txt')] });
    fireEvent.click(button('Принять все (3)'));
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('review_accept', { items: ['a.txt', 'b.txt', 'c.txt'], scope: 's1' });
    expect(button('Отклонить все').disabled).toBe(true); // busy
    fireEvent.click(button('Принять все (3)'));
    expect(vi.mocked(invoke)).toHaveBeenCalledTimes(1);

    await act(async () => answer(['a.txt', 'c.txt']));
    const line = screen.getByRole('status');
    expect(line.textContent).toBe('Принято: 2');
    expect(line.getAttribute('aria-live')).toBe('polite');
    expect(reload).toHaveBeenCalledTimes(1);
    expect(button('Отклонить все').disabled).toBe(false);
  });

  it('rejects one file and shows a refusal as the back-end wrote it', async () => {
    answers.review_reject = () => ['b.txt'];
    const { reload } = openPanel({ items: [item('a.txt'), item('b.txt')] });
    fireEvent.click(screen.getAllByRole('button', { name: 'Отклонить' })[1]);
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('review_reject', { items: ['b.txt'], scope: 's1' });
    expect(screen.getByRole('status').textContent).toBe('Отклонено: 1');

    answers.review_accept = () => {
      throw 'нельзя заменить папку файлом при приёмке';
    };
    fireEvent.click(screen.getAllByRole('button', { name: 'Принять' })[0]);
    await flush();
    expect(screen.getByRole('status').textContent).toBe('нельзя заменить папку файлом при приёмке');
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it('after a failed batch shows the refusal and the list that is left', async () => {
    answers.review_accept = () => {
      throw '«@projects/Repo/b.csv»: проект не подключён: Repo. Подключите папку проекта или отклоните файл.';
    };
    const all = [item('a.txt'), item('@projects/Repo/b.csv'), item('c.txt')];
    const { reload, rerender } = openPanel({ items: all });
    fireEvent.click(button('Принять все (3)'));
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('review_accept', { items: ['a.txt', '@projects/Repo/b.csv', 'c.txt'], scope: 's1' });
    expect(reload).toHaveBeenCalledTimes(1);
    // The main screen loads the list again: the first file went, the others wait; the refusal stays.
    rerender(<ReviewPanel items={all.slice(1)} reload={reload} scope="s1" />);
    expect(screen.getByRole('dialog')).toBeDefined();
    expect([...document.querySelectorAll('.review-file')].map((n) => n.textContent)).toEqual(['b.csv', 'c.txt']);
    expect(screen.getByRole('status').textContent).toBe(
      '«@projects/Repo/b.csv»: проект не подключён: Repo. Подключите папку проекта или отклоните файл.',
    );
    expect(button('Принять все (2)').disabled).toBe(false);
    expect(button('Отклонить все').disabled).toBe(false);
  });

  it('offers to clear a trash that cannot be used, then loads the list again', async () => {
    const trash = '/home/me/work/.kestrune/trash';
    answers.review_reject = () => {
      throw `«a.txt»: Служебная папка .kestrune: «${trash}» — файл, а программе здесь нужна папка. Переименуйте или удалите его и повторите.`;
    };
    answers.hidden_entry_clear = () => 'Убрано в корзину.';
    const { reload } = openPanel();
    fireEvent.click(button('Отклонить'));
    await flush();
    expect(reload).toHaveBeenCalledTimes(1);
    fireEvent.click(button('Убрать в корзину'));
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenLastCalledWith('hidden_entry_clear', { path: trash });
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it('shows an entry that can only be rejected with its reason, and neither accepts nor opens it', async () => {
    answers.review_accept = (args) => args.items;
    answers.review_reject = (args) => args.items;
    const problem = 'канал, сокет или устройство, а не обычный файл — программа его не открывает, его можно только отклонить';
    const { reload } = openPanel({ items: [item('a.txt'), item('pipe', { problem, size: 0 }), item('b.txt')] });
    const rows = [...document.querySelectorAll('.review-item')];
    expect(rows[1].querySelector('.review-problem-text')!.textContent).toBe(problem);
    expect(rows[0].querySelector('.review-problem-text')).toBeNull();
    const inRow = (row: Element, name: string) =>
      [...row.querySelectorAll('button')].find((b) => b.textContent === name) as HTMLButtonElement | undefined;
    expect(inRow(rows[1], 'Принять')!.disabled).toBe(true);
    expect(inRow(rows[1], 'открыть')).toBeUndefined();
    expect(inRow(rows[1], 'Отклонить')!.disabled).toBe(false);
    expect(inRow(rows[0], 'Принять')!.disabled).toBe(false);

    // "Accept all" takes what can be accepted; it would stop at the other.
    fireEvent.click(button('Принять все (2)'));
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenLastCalledWith('review_accept', { items: ['a.txt', 'b.txt'], scope: 's1' });
    fireEvent.click(inRow(rows[1], 'Отклонить')!);
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenLastCalledWith('review_reject', { items: ['pipe'], scope: 's1' });
    expect(screen.getByRole('status').textContent).toBe('Отклонено: 1');
    fireEvent.click(button('Отклонить все'));
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenLastCalledWith('review_reject', { items: ['a.txt', 'pipe', 'b.txt'], scope: 's1' });
    expect(reload).toHaveBeenCalledTimes(3);
    // No menu opens the entry either.
    fireEvent.contextMenu(rows[1]);
    expect(screen.queryByRole('menuitem', { name: 'Открыть в просмотрщике' })).toBeNull();
  });

  it('with only entries that can be rejected, offers no accepting at all', () => {
    openPanel({ items: [item('link', { problem: 'символическая ссылка — программа по ней не переходит, её можно только отклонить' })] });
    expect(button('Принять все (0)').disabled).toBe(true);
    expect(button('Отклонить все').disabled).toBe(false);
  });

  // Every part as the program wrote it: names that differ only by white space at their ends or by
  // their Unicode form, or that hold a byte that is not UTF-8, never look alike.
  it('names every file by its address, in the place it goes', () => {
    openPanel({
      items: [
        item('@projects/p-1/отчёты/bad\\xFF.txt', { target: '/home/me/Клиенты/отчёты/bad\\xFF.txt' }),
        item('bad\\xFE.txt', { target: '/home/me/work/bad\\xFE.txt' }),
        item('@projects/gone/x\\xE2\\x82.txt', { target: '/home/me/work/@projects/gone/x\\xE2\\x82.txt' }),
        item('twin.txt\\x20', { target: '/home/me/work/twin.txt\\x20' }),
        item('twin.txt', { target: '/home/me/work/twin.txt' }),
        item('e\\xCC\\x81.txt', { target: '/home/me/work/e\\xCC\\x81.txt' }),
        item('é.txt', { target: '/home/me/work/é.txt' }),
      ],
    });
    const names = [...document.querySelectorAll('.review .name')].map((n) => [
      n.querySelector('.review-file')?.textContent,
      n.querySelector('.review-place')?.textContent,
      n.querySelector('.review-folder')?.textContent ?? null,
    ]);
    expect(names).toEqual([
      ['bad\\xFF.txt', 'Клиенты', 'отчёты'],
      ['bad\\xFE.txt', 'Рабочая папка', null],
      ['x\\xE2\\x82.txt', 'Проект отключён', null],
      ['twin.txt␣', 'Рабочая папка', null],
      ['twin.txt', 'Рабочая папка', null],
      ['e\u0301.txtNFD', 'Рабочая папка', null],
      ['é.txt', 'Рабочая папка', null],
    ]);
  });

  it('names a project by its name, as the cards do, also for an entry that can only be rejected', () => {
    const rel = '@projects/p-faffdb37/docs/канал';
    const view = render(
      <ProjectNamesContext.Provider value={new Map([['p-faffdb37', 'Клиенты\\x20']])}>
        <ReviewPanel
          items={[item(rel, { target: '', problem: 'FIFO — его можно только отклонить' }), item('@projects/p-faffdb37/a.md', { target: '' })]}
          reload={vi.fn()}
          scope="s1"
        />
      </ProjectNamesContext.Provider>,
    );
    fireEvent.click(view.container.querySelector('.review-trigger')!);
    const drawer = document.querySelector('.review .drawer, [role="dialog"]')!;
    expect(drawer.textContent).not.toContain('@projects');
    const places = [...document.querySelectorAll('.review .name .review-place')].map((n) => n.textContent);
    expect(places).toEqual(['Клиенты␣', 'Клиенты␣']);
    expect(document.querySelector('.review .name .review-folder')!.textContent).toBe('docs');
  });

  // Every entry opens by its address, which names exactly it.
  it.each(['a\\xFF.txt', 'a\\\\xFF.txt', '\\x20a.txt'])('opens %s by its address', async (rel) => {
    answers.file_open = () => null;
    openPanel({ items: [item(rel)] });
    fireEvent.click(button('открыть'));
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_open', { rel, scope: 's1', listed: true });
  });

  it('puts a failed open into the status line', async () => {
    openPanel();
    fireEvent.click(button('открыть'));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('нет команды file_open');
  });

  it('goes away with its drawer when the reloaded list is empty', () => {
    const { rerender, container } = openPanel();
    rerender(<ReviewPanel items={[]} reload={() => {}} scope="s1" />);
    expect(container.innerHTML).toBe('');
    rerender(<ReviewPanel items={[item('n.txt')]} reload={() => {}} scope="s1" />);
    expect(container.querySelector('.review-trigger')).not.toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the viewer above the drawer and Escape closes only the viewer', async () => {
    answers.file_text = () => 'текст';
    openPanel();
    fireEvent.contextMenu(document.querySelector('.review .name')!);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Открыть в просмотрщике' }));
    await flush();
    const viewer = document.querySelector('.modal-bg')!;
    expect(viewer.parentElement).toBe(document.body);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(document.querySelector('.modal-bg')).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Файлы на проверке' })).toBeDefined();
  });

  it('Escape closes the drawer and gives the focus back to the bar', () => {
    const { container } = render(<ReviewPanel items={[item('a.txt')]} reload={() => {}} scope="s1" />);
    const bar = container.querySelector('.review-trigger') as HTMLButtonElement;
    bar.focus();
    fireEvent.click(bar);
    const dialog = screen.getByRole('dialog');
    expect(document.activeElement).toBe(dialog);
    expect(fireEvent.keyDown(dialog, { key: 'Escape' })).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(bar);
  });
});

describe('ReviewPanel without a window', () => {
  beforeEach(() => {
    window.location.hash = '#token=t';
  });

  it('opens the prepared copy in the page viewer, above the drawer, and asks the desktop for nothing', async () => {
    answers.file_text = ({ rel, scope }) => `текст ${rel as string} из ${scope as string}`;
    openPanel({ running: true });
    fireEvent.click(button('открыть'));
    await flush();
    expect(vi.mocked(invoke)).not.toHaveBeenCalledWith('open_path', expect.anything());
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_text', { rel: 'a.txt', scope: 's1', listed: true });
    const viewer = screen.getByRole('dialog', { name: 'a.txt' });
    expect(viewer.querySelector('.viewer-text')!.textContent).toBe('текст a.txt из s1');
    expect(screen.getByRole('status').textContent).toBe('');
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'a.txt' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Файлы на проверке' })).toBeDefined();
  });
});

describe('Drawer', () => {
  function mount() {
    const onClose = vi.fn();
    render(
      <Drawer title="Проекты" onClose={onClose}>
        <button disabled>выкл</button>
        <button>первый</button>
        <a>без адреса</a>
        <input />
        <a href="#x">последний</a>
      </Drawer>,
    );
    return { onClose, dialog: screen.getByRole('dialog', { name: 'Проекты' }) };
  }
  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey });

  it('is a modal dialog that takes the focus without being a tab stop', () => {
    const { dialog } = mount();
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.tabIndex).toBe(-1);
    expect(document.activeElement).toBe(dialog);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Проекты');
  });

  it.each([
    ['Tab from the last control', 'последний', false, 'Закрыть панель'],
    ['Shift+Tab from the first control', 'Закрыть панель', true, 'последний'],
    ['Tab from the panel', null, false, 'Закрыть панель'],
    ['Shift+Tab from the panel', null, true, 'последний'],
  ])('%s wraps around', (_name, from, shiftKey, to) => {
    const { dialog } = mount();
    if (from) (screen.getByText(from === 'Закрыть панель' ? '×' : from) as HTMLElement).focus();
    else dialog.focus();
    expect(tab(shiftKey)).toBe(false);
    const expected = to === 'Закрыть панель' ? screen.getByRole('button', { name: to }) : screen.getByText(to);
    expect(document.activeElement).toBe(expected);
  });

  it.each([
    ['Tab', false, 'Закрыть панель'],
    ['Shift+Tab', true, 'последний'],
  ])('%s brings a focus that fell to the page body back into the panel', (_name, shiftKey, to) => {
    mount();
    // What a button that gets disabled or removed while focused leaves behind.
    (document.activeElement as HTMLElement).blur();
    expect(document.activeElement).toBe(document.body);
    expect(fireEvent.keyDown(document.body, { key: 'Tab', shiftKey })).toBe(false);
    const expected = to === 'Закрыть панель' ? screen.getByRole('button', { name: to }) : screen.getByText(to);
    expect(document.activeElement).toBe(expected);
  });

  it('leaves Tab between controls to the browser', () => {
    mount();
    screen.getByText('первый').focus();
    expect(tab()).toBe(true);
  });

  it('closes on the backdrop, on its button and on Escape, not on a click inside', () => {
    const { onClose, dialog } = mount();
    fireEvent.click(dialog);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.drawer-backdrop')!);
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть панель' }));
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});

describe('reviewDestination', () => {
  it.each([
    // rel, target, place, inside, name
    ['notes.md', '/home/me/work/notes.md', 'Рабочая папка', '', 'notes.md'],
    ['docs/a/b.txt', '/home/me/work/docs/a/b.txt', 'Рабочая папка', 'docs/a', 'b.txt'],
    ['@projects/p-1/b.txt', '/srv/Клиент/b.txt', 'Клиент', '', 'b.txt'],
    ['@projects/p-1/x/y/b.txt', '/srv/Клиент/x/y/b.txt', 'Клиент', 'x/y', 'b.txt'],
    // A folder no longer connected: the back-end fell back to the workspace.
    ['@projects/p-1/b.txt', '/home/me/work/@projects/p-1/b.txt', 'Проект отключён', '', 'b.txt'],
    ['@projects/p-1/b.txt', '', 'Проект отключён', '', 'b.txt'],
    // Both in the program's shown form: compared and shown as given. A backslash is part of a name
    // (`\\`), never a separator.
    ['@projects/p-1/a\\xFF\\xFE.txt', '/srv/Клиент/a\\xFF\\xFE.txt', 'Клиент', '', 'a\\xFF\\xFE.txt'],
    ['@projects/p-1/d\\xE2\\x82/b.txt', '/srv/Клиент/d\\xE2\\x82/b.txt', 'Клиент', 'd\\xE2\\x82', 'b.txt'],
    ['@projects/p-1/a\\\\b.txt', '/srv/Клиент/a\\\\b.txt', 'Клиент', '', 'a\\\\b.txt'],
    ['@projects/p-1/b.txt', '/srv/Кли\\\\ент/b.txt', 'Кли\\\\ент', '', 'b.txt'],
    ['@projects/p-1/a\\\\b.txt', '/srv/Клиент/a/b.txt', 'Проект отключён', '', 'a\\\\b.txt'],
    ['back\\\\slash.txt', '/home/me/work/back\\\\slash.txt', 'Рабочая папка', '', 'back\\\\slash.txt'],
    ['@projects/p-1/a\\xFF.txt', '/home/me/work/@projects/p-1/a\\xFF.txt', 'Проект отключён', '', 'a\\xFF.txt'],
    ['@projects/p-1/\\x20x/n.txt\\x20', '/srv/\\x20К/\\x20x/n.txt\\x20', '\\x20К', '\\x20x', 'n.txt\\x20'],
  ])('%s → %s', (rel, target, place, inside, name) => {
    expect(reviewDestination(rel, target)).toEqual({ place, inside, name });
  });
});
