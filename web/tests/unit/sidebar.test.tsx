import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { WaitingAsks } from '../../src/main-screen/waiting';
import type { SessionInfo } from '../../src/sessions';
import { NOTICE_MS } from '../../src/sidebar/useSessionEdits';
import {
  SessionSidebar,
  WORKSPACE_UNAVAILABLE,
  deriveEntries,
  formatUpdated,
  type SessionSidebarProps,
} from '../../src/sidebar/SessionSidebar';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const flush = () => act(async () => {});

/** A promise whose end the test decides. */
function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const at = (day: number, hour = 10, minute = 0) => new Date(2025, 11, day, hour, minute).getTime();

const session = (id: string, title: string, extra: Partial<SessionInfo> = {}): SessionInfo => ({
  id,
  title,
  updated: at(20),
  project: null,
  pinned: false,
  archived: false,
  ...extra,
});

// Newest first, as the back-end lists them.
const ITEMS: SessionInfo[] = [
  session('a', 'Отчёт по продажам', { project: 'p1', updated: at(20) }),
  session('b', '', { updated: at(19) }),
  session('c', 'Договор поставки', { project: 'p2', archived: true, updated: at(18) }),
  session('d', 'План на квартал', { project: 'p1', pinned: true, updated: at(17) }),
  session('e', 'Старая выгрузка', { project: 'gone', pinned: true, updated: at(16) }),
  session('f', 'Бюджет', { project: 'p2', updated: at(15) }),
  session('g', 'Архивная сверка', { project: 'p1', archived: true, updated: at(14) }),
  session('h', 'Заметки', { archived: true, updated: at(13) }),
];

const PATHS: ReadonlyMap<string, string> = new Map([
  ['p1', '/home/me/clients/Альфа-Банк'],
  // Paths as the status gives them, in the lossless form.
  ['p2', '/mnt/Work/Гамма/'],
]);

function callbacks() {
  return {
    onOpen: vi.fn(async (_id: string) => {}),
    onNew: vi.fn(async () => {}),
    onRename: vi.fn(async (_id: string, _title: string) => {}),
    onPin: vi.fn(async (_id: string, _pinned: boolean) => {}),
    onArchive: vi.fn(async (_id: string, _archived: boolean) => {}),
    onDelete: vi.fn(async (_id: string) => {}),
  };
}

function renderSidebar(props: Partial<SessionSidebarProps> = {}) {
  const cb = callbacks();
  const all: SessionSidebarProps = {
    items: ITEMS,
    current: 'a',
    project: null,
    projectPaths: PATHS,
    busy: new Set<string>(),
    asks: new Map() as WaitingAsks,
    loading: false,
    ...cb,
    ...props,
  };
  const view = render(<SessionSidebar {...all} />);
  const rerender = (more: Partial<SessionSidebarProps>) => {
    Object.assign(all, more);
    view.rerender(<SessionSidebar {...all} />);
  };
  return { ...view, ...cb, props: all, rerender };
}

const sidebar = () => screen.getByRole('complementary', { name: 'Сессии рабочей папки' });
const list = () => screen.getByRole('list', { name: 'История сессий' });
const shownTitles = () =>
  [...list().querySelectorAll('.session-row .session-title')].map((node) => node.textContent);
const count = () => sidebar().querySelector('.session-heading')!.lastElementChild!.textContent;
const search = () => screen.getByRole('searchbox', { name: 'Найти сессию во всех проектах' }) as HTMLInputElement;
const type = (text: string) => fireEvent.change(search(), { target: { value: text } });
const rowOf = (title: string) => screen.getByRole('button', { name: new RegExp(`^${title}`) }).closest('.session-row') as HTMLElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('which sessions the sidebar shows', () => {
  it.each([
    {
      name: 'no active project: every project and the workspace, pinned first',
      project: null,
      archive: false,
      query: '',
      titles: ['План на квартал', 'Старая выгрузка', 'Отчёт по продажам', 'Новая сессия', 'Бюджет'],
    },
    { name: 'one project', project: 'p1', archive: false, query: '', titles: ['План на квартал', 'Отчёт по продажам'] },
    { name: 'archive of a project', project: 'p2', archive: true, query: '', titles: ['Договор поставки'] },
    {
      name: 'archive of every project',
      project: null,
      archive: true,
      query: '',
      titles: ['Договор поставки', 'Архивная сверка', 'Заметки'],
    },
    {
      name: 'a part of a folder path finds the project whatever the view and project',
      project: 'p2',
      archive: true,
      query: 'альфа',
      titles: ['План на квартал', 'Отчёт по продажам', 'Архивная сверка'],
    },
    { name: 'untitled sessions match their shown title', project: 'p1', archive: false, query: 'новая', titles: ['Новая сессия'] },
    { name: 'the key is trimmed and lower-cased', project: null, archive: false, query: '  ДОГОВОР ', titles: ['Договор поставки'] },
    { name: 'a path with a trailing separator', project: null, archive: false, query: 'work/гамма', titles: ['Договор поставки', 'Бюджет'] },
    // A disconnected project has no path to search; its label is not searched either.
    { name: 'no match', project: null, archive: false, query: 'отключён', titles: [] },
  ])('$name', ({ project, archive, query, titles }) => {
    renderSidebar({ project });
    if (archive) fireEvent.click(button('Архив'));
    type(query);
    expect(shownTitles()).toEqual(titles);
    expect(count()).toBe(String(titles.length));
  });

  it('keeps two pinned sessions in the list order above newer unpinned ones', () => {
    renderSidebar({
      items: [
        session('n1', 'Новее всех', { updated: at(20) }),
        session('p1', 'Закреплена раньше', { pinned: true, updated: at(19) }),
        session('n2', 'Средняя', { updated: at(18) }),
        session('p2', 'Закреплена позже', { pinned: true, updated: at(17) }),
      ],
    });
    expect(shownTitles()).toEqual(['Закреплена раньше', 'Закреплена позже', 'Новее всех', 'Средняя']);
  });

  it.each([
    { loading: true, items: [], archive: false, query: '', text: 'Загрузка сессий…' },
    { loading: false, items: [], archive: false, query: '', text: 'Здесь появятся ваши сессии' },
    { loading: false, items: ITEMS, archive: true, query: '', text: null },
    { loading: false, items: [session('x', 'Одна')], archive: true, query: '', text: 'Архив пуст' },
    { loading: false, items: ITEMS, archive: true, query: 'ничего такого', text: 'Ничего не найдено' },
  ])('says why the list is empty: $text', ({ loading, items, archive, query, text }) => {
    renderSidebar({ loading, items });
    if (archive) fireEvent.click(button('Архив'));
    type(query);
    const note = list().querySelector(':scope > .muted');
    expect(note?.textContent ?? null).toBe(text);
  });

  it('says why a sessions folder the program does not enter lists nothing, with its way out', () => {
    const problem = 'Служебная папка .kestrune: «/w/.kestrune/sessions» — символическая ссылка. Удалите ссылку и повторите.';
    const { rerender } = renderSidebar({ items: [], sessionsProblem: problem });
    expect(screen.getByRole('alert').textContent).toBe(problem);
    expect(button('Убрать в корзину')).toBeDefined();
    expect(list().querySelector(':scope > .muted')?.textContent ?? null).toBeNull();
    rerender({ sessionsProblem: null });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(list().querySelector(':scope > .muted')?.textContent).toBe('Здесь появятся ваши сессии');
  });

  it('switches between current and archived sessions, and hides the switch while searching', () => {
    renderSidebar();
    const group = screen.getByRole('group', { name: 'Показать сессии' });
    expect(button('Текущие').getAttribute('aria-pressed')).toBe('true');
    expect(button('Архив').getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(button('Архив'));
    expect(button('Архив').getAttribute('aria-pressed')).toBe('true');
    expect(shownTitles()).toEqual(['Договор поставки', 'Архивная сверка', 'Заметки']);
    type('а');
    expect(group.isConnected).toBe(false);
    expect(screen.queryByRole('group', { name: 'Показать сессии' })).toBeNull();
    type('   ');
    expect(screen.getByRole('group', { name: 'Показать сессии' })).toBeDefined();
    expect(shownTitles()).toEqual(['Договор поставки', 'Архивная сверка', 'Заметки']);
  });

  it('"+ Новая сессия" while searching the archive clears the search and returns to the current sessions', async () => {
    const { onNew } = renderSidebar({ project: 'p1' });
    fireEvent.click(button('Архив'));
    type('сверка');
    expect(shownTitles()).toEqual(['Архивная сверка']);
    fireEvent.click(button('+ Новая сессия'));
    await flush();
    expect(onNew).toHaveBeenCalledTimes(1);
    expect(search().value).toBe('');
    expect(button('Текущие').getAttribute('aria-pressed')).toBe('true');
    expect(shownTitles()).toEqual(['План на квартал', 'Отчёт по продажам']);
  });

  it('keeps the search and the view across list reloads', () => {
    const { rerender } = renderSidebar();
    fireEvent.click(button('Архив'));
    rerender({ items: [...ITEMS, session('z', 'Ещё архив', { archived: true, updated: at(1) })] });
    expect(shownTitles()).toEqual(['Договор поставки', 'Архивная сверка', 'Заметки', 'Ещё архив']);
    type('ещё');
    rerender({ items: ITEMS.slice() });
    expect(search().value).toBe('ещё');
    expect(shownTitles()).toEqual([]);
  });
});

describe('a session row', () => {
  it('opens its session and marks the shown one', () => {
    const { onOpen } = renderSidebar({ current: 'd' });
    const open = screen.getByRole('button', { name: /^План на квартал/ });
    expect(open.getAttribute('aria-current')).toBe('page');
    expect(open.getAttribute('title')).toBe('План на квартал');
    expect(rowOf('План на квартал').classList.contains('active')).toBe(true);
    expect(rowOf('Бюджет').classList.contains('active')).toBe(false);
    expect(list().querySelectorAll('.session-row.active')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: /^Бюджет/ }));
    expect(onOpen).toHaveBeenCalledWith('f');
  });

  it.each([
    { name: 'a waiting request wins over a running agent', asks: 1, busy: true, meta: 'Ждёт разрешения', warn: true },
    { name: 'a running agent', asks: 0, busy: true, meta: 'Агент работает', warn: false },
    { name: 'the time of the last change', asks: 0, busy: false, meta: '13.12.2025, 07:23', warn: false },
  ])('meta line: $name', ({ asks, busy, meta, warn }) => {
    renderSidebar({
      items: [session('s', 'Сессия', { updated: at(13, 7, 23) })],
      asks: new Map([['s', asks]]),
      busy: new Set(busy ? ['s'] : []),
    });
    const line = rowOf('Сессия').querySelector('.session-meta')!;
    expect(line.textContent).toBe(meta);
    expect(line.querySelector('.warn') !== null).toBe(warn);
    const time = line.closest('.session-row')!.querySelector('time');
    if (meta.includes(':')) expect(new Date(time!.getAttribute('datetime')!).getTime()).toBe(at(13, 7, 23));
    else expect(time).toBeNull();
  });

  it('formats times in the Russian short form, and no time for no time', () => {
    expect(formatUpdated(at(3, 18, 5))).toBe('03.12.2025, 18:05');
    expect(formatUpdated(Number.NaN)).toBe('');
  });

  it('shows where each session lives only while searching', () => {
    renderSidebar();
    // The stylesheet hides the labels of a list that is not searching.
    expect(list().classList.contains('searching')).toBe(false);
    type('а');
    expect(list().classList.contains('searching')).toBe(true);
    const location = (title: string) => rowOf(title).querySelector('.session-location')!;
    expect(location('Отчёт по продажам').textContent).toBe('Альфа-Банк');
    expect(location('Отчёт по продажам').getAttribute('title')).toBe('/home/me/clients/Альфа-Банк');
    expect(location('Архивная сверка').textContent).toBe('Альфа-Банк · архив');
    expect(location('Бюджет').textContent).toBe('Гамма');
    expect(location('Старая выгрузка').textContent).toBe('Проект отключён');
    expect(location('Старая выгрузка').hasAttribute('title')).toBe(false);
    expect(location('Заметки').textContent).toBe('Рабочая папка · архив');
  });

  it('names its buttons after the session and offers the opposite state', async () => {
    const { onPin, onArchive } = renderSidebar();
    type('а');
    const pinned = button('Закрепить сессию «План на квартал»');
    expect(pinned.getAttribute('aria-pressed')).toBe('true');
    expect(pinned.title).toBe('Открепить');
    const unpinned = button('Закрепить сессию «Новая сессия»');
    expect(unpinned.getAttribute('aria-pressed')).toBe('false');
    expect(unpinned.title).toBe('Закрепить');
    expect(button('Архивировать сессию «Бюджет»').title).toBe('В архив');
    expect(button('Вернуть из архива сессию «Заметки»').title).toBe('Вернуть из архива');
    expect(button('Переименовать сессию «Бюджет»').title).toBe('Переименовать');

    fireEvent.click(pinned);
    await flush();
    fireEvent.click(unpinned);
    await flush();
    fireEvent.click(button('Архивировать сессию «Бюджет»'));
    await flush();
    fireEvent.click(button('Вернуть из архива сессию «Заметки»'));
    await flush();
    expect(onPin.mock.calls).toEqual([
      ['d', false],
      ['b', true],
    ]);
    expect(onArchive.mock.calls).toEqual([
      ['f', true],
      ['h', false],
    ]);
  });

  it('disables the delete button of a running session', () => {
    renderSidebar({ busy: new Set(['f']) });
    const running = button('Удалить сессию «Бюджет»');
    expect(running.disabled).toBe(true);
    expect(running.title).toBe('Сначала остановите агента');
    const idle = button('Удалить сессию «Отчёт по продажам»');
    expect(idle.disabled).toBe(false);
    expect(idle.title).toBe('Удалить');
  });

  it('holds every pin and archive button while one action runs, and reports its failure above the list', async () => {
    const { onPin, onArchive } = renderSidebar();
    const pending = deferred();
    onPin.mockReturnValueOnce(pending.promise);
    fireEvent.click(button('Закрепить сессию «Бюджет»'));
    const actions = () =>
      [...list().querySelectorAll<HTMLButtonElement>('.session-pin, .session-action')].map((b) => b.disabled);
    expect(actions().every(Boolean)).toBe(true);
    // Rename and delete are not actions.
    expect(button('Переименовать сессию «Бюджет»').disabled).toBe(false);
    await act(async () => pending.reject('Нет такой сессии'));
    expect(actions().some(Boolean)).toBe(false);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Нет такой сессии');
    expect(alert.compareDocumentPosition(list()) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

    // The next action clears the old failure.
    const second = deferred();
    onArchive.mockReturnValueOnce(second.promise);
    fireEvent.click(button('Архивировать сессию «Бюджет»'));
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => second.resolve());
    expect(screen.queryByRole('alert')).toBeNull();
    expect(onPin).toHaveBeenCalledTimes(1);
  });
});

describe('the row actions and what the sidebar keeps', () => {
  it('draws every row action as a line icon, none as a picture or a glyph', () => {
    renderSidebar();
    const row = rowOf('Бюджет');
    const actions = [...row.querySelectorAll<HTMLButtonElement>('.session-actions > button')];
    expect(actions.map((b) => b.className)).toEqual(['session-pin', 'session-action', 'session-edit', 'session-delete']);
    for (const b of actions) {
      expect(b.querySelector('svg[stroke="currentColor"]')).not.toBeNull();
      expect(b.textContent).toBe('');
    }
  });

  it('tells what archiving did besides, and clears it with the next action', async () => {
    const { onArchive, onPin } = renderSidebar();
    const said = 'Сессия «Отчёт по продажам» перенесена в архив. Открыта сессия «Бюджет».';
    onArchive.mockResolvedValueOnce(said as never);
    fireEvent.click(button('Архивировать сессию «Отчёт по продажам»'));
    await flush();
    expect(screen.getByRole('status').textContent).toBe(said);
    fireEvent.click(button('Закрепить сессию «Бюджет»'));
    expect(screen.queryByRole('status')).toBeNull();
    await flush();
    expect(onPin).toHaveBeenCalledTimes(1);
  });

  // The row of "Бюджет" opens its session; the others are the sidebar's other actions.
  it.each<[string, () => void]>([
    ['opening a session', () => fireEvent.click(screen.getByRole('button', { name: /^Бюджет/ }))],
    ['a new session', () => fireEvent.click(button('+ Новая сессия'))],
    ['a search', () => fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'бюд' } })],
    ['the archive view', () => fireEvent.click(button('Архив'))],
    ['a rename', () => fireEvent.click(button('Переименовать сессию «Бюджет»'))],
    ['a deletion asked for', () => fireEvent.click(button('Удалить сессию «Бюджет»'))],
  ])('lets the archive notice go with %s', async (_name, act2) => {
    const { onArchive } = renderSidebar();
    onArchive.mockResolvedValueOnce('Сессия «Отчёт по продажам» перенесена в архив. Открыта новая сессия.' as never);
    fireEvent.click(button('Архивировать сессию «Отчёт по продажам»'));
    await flush();
    expect(screen.getByRole('status').textContent).toContain('перенесена в архив');
    act2();
    await flush();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('lets the archive notice go after a while when nothing else happens', async () => {
    vi.useFakeTimers();
    try {
      const { onArchive } = renderSidebar();
      onArchive.mockResolvedValueOnce('Сессия «Отчёт по продажам» перенесена в архив. Открыта новая сессия.' as never);
      fireEvent.click(button('Архивировать сессию «Отчёт по продажам»'));
      await flush();
      expect(screen.getByRole('status')).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(NOTICE_MS - 1));
      expect(screen.getByRole('status')).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(1));
      expect(screen.queryByRole('status')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('says the workspace is unavailable and starts no session while it is gone', () => {
    const { onNew } = renderSidebar({ unavailable: true });
    const aside = document.getElementById('session-sidebar')!;
    expect(aside.textContent).toContain(WORKSPACE_UNAVAILABLE);
    expect(aside.textContent).not.toContain('Отчёт по продажам');
    expect(within(aside).getByRole('heading').textContent).toBe('Сессии0');
    const start = button('+ Новая сессия') as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.click(start);
    expect(onNew).not.toHaveBeenCalled();
  });

  it('keeps the search, the view and an open form while hidden', () => {
    const { rerender } = renderSidebar();
    fireEvent.click(button('Архив'));
    fireEvent.click(button('Переименовать сессию «Заметки»'));
    fireEvent.change(screen.getByRole('textbox', { name: 'Название сессии' }), { target: { value: 'Черновик' } });
    rerender({ hidden: true });
    expect(document.getElementById('session-sidebar')!.hidden).toBe(true);
    rerender({ hidden: false });
    expect(button('Архив').getAttribute('aria-pressed')).toBe('true');
    expect((screen.getByRole('textbox', { name: 'Название сессии' }) as HTMLInputElement).value).toBe('Черновик');
  });
});

describe('renaming', () => {
  const field = () => screen.getByRole('textbox', { name: 'Название сессии' }) as HTMLInputElement;

  it('starts an untitled session empty and saves only something other than blanks', async () => {
    const { onRename } = renderSidebar();
    fireEvent.click(button('Переименовать сессию «Новая сессия»'));
    expect(field().value).toBe('');
    expect(document.activeElement).toBe(field());
    expect(button('Сохранить').disabled).toBe(true);
    fireEvent.change(field(), { target: { value: '   ' } });
    expect(button('Сохранить').disabled).toBe(true);
    fireEvent.submit(field().closest('form')!);
    expect(onRename).not.toHaveBeenCalled();
    fireEvent.change(field(), { target: { value: '  Итоги года  ' } });
    fireEvent.submit(field().closest('form')!);
    await flush();
    expect(onRename).toHaveBeenCalledWith('b', 'Итоги года');
    expect(screen.queryByRole('textbox', { name: 'Название сессии' })).toBeNull();
  });

  it('starts from the stored title and leaves with "Отмена" or Escape', () => {
    renderSidebar();
    fireEvent.click(button('Переименовать сессию «Бюджет»'));
    expect(field().value).toBe('Бюджет');
    fireEvent.keyDown(field(), { key: 'Escape' });
    expect(screen.queryByRole('textbox')).toBeNull();
    fireEvent.click(button('Переименовать сессию «Бюджет»'));
    fireEvent.click(button('Отмена'));
    expect(screen.queryByRole('textbox', { name: 'Название сессии' })).toBeNull();
    expect(rowOf('Бюджет')).toBeDefined();
  });

  it('keeps the typed text across list reloads and while the row is filtered out', () => {
    const { rerender } = renderSidebar();
    fireEvent.click(button('Переименовать сессию «Бюджет»'));
    fireEvent.change(field(), { target: { value: 'Бюджет на год' } });
    rerender({ items: ITEMS.map((info) => ({ ...info })) });
    expect(field().value).toBe('Бюджет на год');
    type('договор');
    expect(screen.queryByRole('textbox', { name: 'Название сессии' })).toBeNull();
    type('');
    expect(field().value).toBe('Бюджет на год');
  });

  it('cuts the title at 120 characters without splitting a surrogate pair', async () => {
    const { onRename } = renderSidebar();
    fireEvent.click(button('Переименовать сессию «Бюджет»'));
    fireEvent.change(field(), { target: { value: `${'😀'.repeat(119)}ab` } });
    expect(field().value).toBe(`${'😀'.repeat(119)}a`);
    fireEvent.change(field(), { target: { value: 'б'.repeat(119) + '😀😀' } });
    expect(field().value).toBe(`${'б'.repeat(119)}😀`);
    fireEvent.click(button('Сохранить'));
    await flush();
    expect(onRename).toHaveBeenCalledWith('f', `${'б'.repeat(119)}😀`);
  });

  it('stays open with the failure under its buttons, locked while the rename runs', async () => {
    const { onRename } = renderSidebar();
    const pending = deferred();
    onRename.mockReturnValueOnce(pending.promise);
    fireEvent.click(button('Переименовать сессию «Бюджет»'));
    fireEvent.change(field(), { target: { value: 'x'.repeat(121) } });
    fireEvent.click(button('Сохранить'));
    expect(field().disabled).toBe(true);
    expect(button('Сохранить').disabled).toBe(true);
    expect(button('Отмена').disabled).toBe(true);
    // Neither Escape nor a second submit gets through while busy.
    fireEvent.keyDown(field(), { key: 'Escape' });
    fireEvent.submit(field().closest('form')!);
    expect(onRename).toHaveBeenCalledTimes(1);
    await act(async () => pending.reject('Название должно содержать от 1 до 120 символов'));
    const alert = within(field().closest('form')!).getByRole('alert');
    expect(alert.textContent).toBe('Название должно содержать от 1 до 120 символов');
    expect(field().disabled).toBe(false);
    expect(field().value).toBe('x'.repeat(120));
    // A new attempt clears the old failure.
    fireEvent.click(button('Сохранить'));
    expect(screen.queryByRole('alert')).toBeNull();
    await flush();
    expect(screen.queryByRole('textbox', { name: 'Название сессии' })).toBeNull();
  });
});

describe('deleting', () => {
  it('asks first, deletes on confirmation and reports a failure under the buttons', async () => {
    const { onDelete } = renderSidebar();
    fireEvent.click(button('Удалить сессию «Бюджет»'));
    expect(screen.getByText('Удалить сессию «Бюджет»? История сообщений будет стёрта.')).toBeDefined();
    const pending = deferred();
    onDelete.mockReturnValueOnce(pending.promise);
    fireEvent.click(button('Удалить'));
    expect(button('Удалить').disabled).toBe(true);
    expect(button('Отмена').disabled).toBe(true);
    fireEvent.click(button('Удалить'));
    expect(onDelete).toHaveBeenCalledTimes(1);
    await act(async () => pending.reject('Сначала примите или отклоните файлы этой сессии'));
    expect(screen.getByRole('alert').textContent).toBe('Сначала примите или отклоните файлы этой сессии');
    fireEvent.click(button('Удалить'));
    await flush();
    expect(onDelete.mock.calls).toEqual([['f'], ['f']]);
    expect(screen.queryByText(/История сообщений будет стёрта/)).toBeNull();
  });

  it('says what the delete dropped besides', async () => {
    const { onDelete } = renderSidebar();
    const said = 'События сессии (3) не записаны в журнал: сессия удалена, пока они ждали места на диске.';
    onDelete.mockResolvedValueOnce(said as never);
    fireEvent.click(button('Удалить сессию «Бюджет»'));
    fireEvent.click(button('Удалить'));
    await flush();
    expect(screen.getByRole('status').textContent).toBe(said);
    expect(screen.queryByText(/История сообщений будет стёрта/)).toBeNull();
  });

  it('leaves with "Отмена"', () => {
    const { onDelete } = renderSidebar();
    fireEvent.click(button('Удалить сессию «Новая сессия»'));
    expect(screen.getByText('Удалить сессию «Новая сессия»? История сообщений будет стёрта.')).toBeDefined();
    fireEvent.click(button('Отмена'));
    expect(screen.queryByText(/История сообщений будет стёрта/)).toBeNull();
    expect(onDelete).not.toHaveBeenCalled();
  });

  it('shares the form state with renaming as the rows ask', async () => {
    const { onRename } = renderSidebar();
    fireEvent.click(button('Удалить сессию «Бюджет»'));
    // Renaming another row keeps the confirmation open.
    fireEvent.click(button('Переименовать сессию «Отчёт по продажам»'));
    expect(screen.getByRole('textbox', { name: 'Название сессии' })).toBeDefined();
    expect(screen.getByText(/Удалить сессию «Бюджет»\?/)).toBeDefined();
    onRename.mockRejectedValueOnce('Нет такой сессии');
    fireEvent.click(button('Сохранить'));
    await flush();
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual(['Нет такой сессии', 'Нет такой сессии']);
    // Asking to delete a row closes the rename form and clears the failure.
    fireEvent.click(button('Удалить сессию «План на квартал»'));
    expect(screen.queryByRole('textbox', { name: 'Название сессии' })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText(/Удалить сессию «План на квартал»\?/)).toBeDefined();
    expect(screen.queryByText(/Удалить сессию «Бюджет»\?/)).toBeNull();
  });
});

describe('a session whose file cannot be used', () => {
  const PROBLEM =
    'Сессию нельзя открыть: «.kestrune/sessions/x.json» — символическая ссылка, программа по ней не переходит. ' +
    'Удалите сессию — в корзину .kestrune/trash уйдёт сама ссылка, а не то, на что она указывает. ' +
    'Подготовленные файлы сессии (1) тоже уйдут в корзину.';
  const broken = (extra: Partial<SessionInfo> = {}) =>
    session('x', '', { problem: PROBLEM, updated: at(21, 9, 5), ...extra });

  it.each([
    { name: 'without a title of its own', info: broken(), title: 'Сессия x' },
    { name: 'with its title file', info: broken({ title: 'Старый разговор' }), title: 'Старый разговор' },
  ])('shows what was found and offers the delete, $name, in every project', async ({ info, title }) => {
    // Its project is unknown: it shows in the active project's list too.
    const { onDelete, onOpen } = renderSidebar({ items: [info, ...ITEMS], project: 'p1' });
    const row = rowOf(title);
    expect(row.classList.contains('session-unusable')).toBe(true);
    expect(within(row).getByText(PROBLEM)).toBeDefined();
    expect(within(row).getByRole('button', { name: new RegExp(`^${title}`) }).getAttribute('aria-describedby')).toBe(
      within(row).getByText(PROBLEM).id,
    );
    expect(within(row).getByText(formatUpdated(at(21, 9, 5)))).toBeDefined();
    // Nothing to pin, archive or rename: only the delete, which is always shown.
    expect(within(row).queryByRole('button', { name: /^Закрепить|^Архивировать|^Переименовать/ })).toBeNull();
    expect(within(row).getAllByRole('button').map((b) => b.textContent)).toEqual([
      expect.stringContaining(title),
      'Удалить сессию',
    ]);
    expect(shownTitles()).toEqual(['План на квартал', title, 'Отчёт по продажам']);

    // Opening it is asked of the back-end, which answers the same text.
    fireEvent.click(within(row).getByRole('button', { name: new RegExp(`^${title}`) }));
    expect(onOpen).toHaveBeenCalledWith('x');

    fireEvent.click(button(`Удалить сессию «${title}»`));
    expect(screen.getByText(`Удалить сессию «${title}»?`)).toBeDefined();
    // The confirmation repeats what goes to the trash; nothing says the history is erased.
    expect(screen.getByText(PROBLEM)).toBeDefined();
    expect(screen.queryByText(/История сообщений будет стёрта/)).toBeNull();
    fireEvent.click(button('Удалить'));
    await flush();
    expect(onDelete.mock.calls).toEqual([['x']]);
  });

  it('is drawn anew when the back-end no longer finds a problem', () => {
    const { rerender } = renderSidebar({ items: [broken(), ...ITEMS] });
    expect(rowOf('Сессия x').classList.contains('session-unusable')).toBe(true);
    rerender({ items: [session('x', 'Починенная', { updated: at(21, 9, 5) }), ...ITEMS] });
    expect(screen.queryByText(PROBLEM)).toBeNull();
    expect(button('Переименовать сессию «Починенная»')).toBeDefined();
  });
});

describe('list reloads', () => {
  it('re-uses the entries of unchanged sessions and renews changed ones', () => {
    const first = deriveEntries(ITEMS, PATHS, new Map());
    const previous = new Map(first.map((e) => [e.id, e]));
    const reloaded = ITEMS.map((info) => ({ ...info }));
    reloaded[1] = { ...reloaded[1], pinned: true };
    const second = deriveEntries(reloaded, PATHS, previous);
    expect(second.map((e, i) => e === first[i])).toEqual([true, false, true, true, true, true, true, true]);
    expect(second[1].pinned).toBe(true);
    // A folder connected elsewhere renews the entries of its project.
    const moved = deriveEntries(reloaded, new Map([...PATHS, ['p2', '/srv/gamma']]), new Map(second.map((e) => [e.id, e])));
    expect(moved.filter((e, i) => e !== second[i]).map((e) => e.id)).toEqual(['c', 'f']);
    expect(moved[5].location).toBe('gamma');
  });

  it('draws the start of a long list, counts every session and filters it as the user types', () => {
    renderSidebar({ items: many(200, { pinned: [129] }) });
    // No layout here: the first rows that an assumed window holds are drawn, placed in the whole list.
    const rows = drawnRows();
    expect(rows.length).toBeGreaterThan(5);
    expect(rows.length).toBeLessThan(50);
    expect(count()).toBe('200');
    expect(rows.map((row) => row.getAttribute('aria-posinset'))).toEqual(rows.map((_, i) => String(i + 1)));
    expect(rows.every((row) => row.getAttribute('aria-setsize') === '200')).toBe(true);
    type('задача 12');
    // 12 and 120..129, the pinned one first
    expect(shownTitles()).toEqual(['Задача 129', 'Задача 12', ...Array.from({ length: 9 }, (_, i) => `Задача 12${i}`)]);
    expect(drawnRows()[0].getAttribute('aria-setsize')).toBe('11');
    type('задача 129');
    expect(shownTitles()).toEqual(['Задача 129']);
    type('');
    expect(count()).toBe('200');
    expect(drawnRows()).toHaveLength(rows.length);
  });
});

/** `n` sessions "Задача 0" (newest) to "Задача n-1". */
function many(n: number, { pinned = [] as number[] } = {}): SessionInfo[] {
  return Array.from({ length: n }, (_, i) =>
    session(`s${i}`, `Задача ${i}`, { updated: at(20) - i * 60000, pinned: pinned.includes(i) }),
  );
}

const drawnRows = () => [...list().querySelectorAll<HTMLElement>('.session-row')];
const positions = () => drawnRows().map((row) => Number(row.getAttribute('aria-posinset')));
const scrollList = (top: number) => {
  list().scrollTop = top;
  fireEvent.scroll(list());
};

describe('a long list', () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('draws the rows where it is scrolled, placed in a box as high as the whole list', () => {
    renderSidebar({ items: many(1000) });
    const box = list().querySelector<HTMLElement>('.session-rows')!;
    const high = parseFloat(box.style.height);
    scrollList(high / 2);
    const drawn = positions();
    expect(drawn).toContain(500);
    expect(drawn).not.toContain(1);
    // In list order, each row below the previous one.
    expect(drawn).toEqual([...drawn].sort((a, b) => a - b));
    const tops = drawnRows().map((row) => parseFloat(row.style.top));
    expect(tops.every((top, i) => i === 0 || top > tops[i - 1])).toBe(true);
    expect(shownTitles()).toContain('Задача 499');
    // The end of the list shows the oldest session.
    scrollList(high);
    expect(shownTitles().at(-1)).toBe('Задача 999');
    expect(positions().at(-1)).toBe(1000);
  });

  it('starts a new search, or the other view, from the top', () => {
    renderSidebar({ items: many(1000) });
    scrollList(20000);
    type('задача 1');
    expect(list().scrollTop).toBe(0);
    expect(shownTitles()[0]).toBe('Задача 1');
    scrollList(5000);
    type('');
    expect(list().scrollTop).toBe(0);
    expect(positions()[0]).toBe(1);
  });

  it.each([
    {
      name: 'a rename form keeps its text and focus',
      open: () => fireEvent.click(button('Переименовать сессию «Задача 2»')),
      check: () => {
        const field = screen.getByRole('textbox', { name: 'Название сессии' }) as HTMLInputElement;
        expect(document.activeElement).toBe(field);
        fireEvent.change(field, { target: { value: 'Итоги квартала' } });
        return field;
      },
    },
    {
      name: 'a delete confirmation stays',
      open: () => fireEvent.click(button('Удалить сессию «Задача 2»')),
      check: () => screen.getByText('Удалить сессию «Задача 2»? История сообщений будет стёрта.').closest('.session-row')!,
    },
    {
      name: 'the focused row keeps the focus',
      open: () => screen.getByTitle('Задача 2').focus(),
      check: () => {
        const focused = document.activeElement as HTMLElement;
        expect(focused.getAttribute('title')).toBe('Задача 2');
        return focused;
      },
    },
  ])('keeps drawn a row scrolled out of view: $name', ({ open, check }) => {
    renderSidebar({ items: many(1000) });
    open();
    const node = check();
    scrollList(30000);
    // The row stays where it was (third in the list), before the rows now in view.
    expect(node.isConnected).toBe(true);
    expect(positions()[0]).toBe(3);
    expect(positions()[1]).toBeGreaterThan(100);
    if (node instanceof HTMLInputElement) {
      expect(node.value).toBe('Итоги квартала');
      expect(document.activeElement).toBe(node);
    }
    if (node.tagName === 'BUTTON') expect(document.activeElement).toBe(node);
    scrollList(0);
    expect(node.isConnected).toBe(true);
    expect(positions().slice(0, 4)).toEqual([1, 2, 3, 4]);
  });

  it('lays rows out at their measured heights and keeps the row at the top of the view in place', () => {
    // A laid-out list: 300px of view, rows as high as `rowHeight` says.
    let rowHeight = 100;
    vi.spyOn(Element.prototype, 'clientHeight', 'get').mockImplementation(function (this: Element) {
      return this.classList.contains('session-list') ? 300 : 0;
    });
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const height = this.classList.contains('session-row') ? rowHeight : 0;
      return { x: 0, y: 0, top: 0, left: 0, right: 0, bottom: height, width: 200, height, toJSON: () => ({}) };
    });
    const { rerender } = renderSidebar({ items: many(200) });
    const box = list().querySelector<HTMLElement>('.session-rows')!;
    // Every row measured so far is 100px, and the rest are assumed as high.
    expect(box.style.height).toBe(`${200 * 102 - 2}px`);
    const topOf = (position: number) => parseFloat(drawnRows().find((row) => row.getAttribute('aria-posinset') === String(position))!.style.top);
    expect(topOf(4)).toBe(306);
    // Only the rows in and near the 300px view are drawn.
    expect(drawnRows().length).toBeLessThan(10);

    // Scrolled 30px into the 51st row.
    scrollList(50 * 102 + 30);
    expect(topOf(51)).toBe(5100);
    // The drawn rows grow (a larger font): everything above the 51st row moves down, and so does
    // the scroll position, by as much.
    rowHeight = 130;
    rerender({ busy: new Set(['s0']) });
    expect(topOf(51)).not.toBe(5100);
    expect(list().scrollTop - topOf(51)).toBe(30);
    expect(parseFloat(box.style.height)).toBeGreaterThan(200 * 102);
  });
});
