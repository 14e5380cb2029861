import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn() };
});

import { SAID_IN_SIDEBAR, errorLine } from '../../src/composer/Composer';
import { hiddenFaultPath } from '../../src/HiddenFix';
import type { WaitingAsks } from '../../src/main-screen/waiting';
import type { SessionInfo } from '../../src/sessions';
import { SessionSidebar, type SessionSidebarProps } from '../../src/sidebar/SessionSidebar';
import { holdInvokes, type Pending } from './heldInvokes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Pending[];
beforeEach(() => {
  calls = holdInvokes();
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const ROOTS_SESSIONS =
  'Служебная папка .kestrune: «/w/.kestrune/sessions» — нет прав на чтение или запись: папка принадлежит другому ' +
  'пользователю (root) — так бывает, если программу однажды запустили через sudo. Верните её себе командой в ' +
  "терминале: sudo chown -R \"$USER\" '/w/.kestrune/sessions' — или уберите её в сторону и повторите.";

const FOLDER_AT_FILE =
  'Сессию нельзя открыть: «.kestrune/sessions/x.json» — папка, а не файл. Уберите в корзину только эту папку — ' +
  'история сообщений и название сессии сохранятся, и она откроется снова. Удалите сессию — папка уйдёт в корзину ' +
  '.kestrune/trash, а история сообщений будет стёрта.';

function renderSidebar(props: Partial<SessionSidebarProps> = {}) {
  const all: SessionSidebarProps = {
    items: [],
    current: 'a',
    project: null,
    projectPaths: new Map(),
    busy: new Set<string>(),
    asks: new Map() as WaitingAsks,
    loading: false,
    onOpen: vi.fn(() => Promise.resolve()),
    onNew: vi.fn(() => Promise.resolve()),
    onRename: vi.fn(() => Promise.resolve()),
    onPin: vi.fn(() => Promise.resolve()),
    onArchive: vi.fn(() => Promise.resolve()),
    onDelete: vi.fn(() => Promise.resolve()),
    onSessionsCleared: vi.fn(),
    ...props,
  };
  const view = render(<SessionSidebar {...all} />);
  const rerender = (more: Partial<SessionSidebarProps>) => {
    Object.assign(all, more);
    view.rerender(<SessionSidebar {...all} />);
  };
  return { props: all, rerender };
}

describe('the ways out of a session’s bad entries', () => {
  it('offers to set aside only the session file, keeping the history, and asks for the list again', async () => {
    const broken: SessionInfo = {
      id: 'x',
      title: 'Квартальный отчёт',
      updated: 1,
      project: null,
      pinned: false,
      archived: false,
      problem: FOLDER_AT_FILE,
      clear: '/w/.kestrune/sessions/x.json',
    };
    const { props } = renderSidebar({ items: [broken] });
    const row = screen.getByText(FOLDER_AT_FILE).closest('.session-row') as HTMLElement;
    expect(within(row).getAllByRole('button').map((b) => b.textContent)).toEqual([
      expect.stringContaining('Квартальный отчёт'),
      'Убрать в корзину',
      'Удалить сессию',
    ]);
    fireEvent.click(within(row).getByRole('button', { name: 'Убрать в корзину' }));
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([['hidden_entry_clear', { path: '/w/.kestrune/sessions/x.json' }]]);
    await act(async () => calls[0].resolve('Папка «/w/.kestrune/sessions/x.json» перемещена в корзину.'));
    expect(props.onSessionsCleared).toHaveBeenCalledTimes(1);
    expect(props.onDelete).not.toHaveBeenCalled();
  });

  it('a row without a kept history offers only the delete', () => {
    renderSidebar({
      items: [{ id: 'y', title: 'Без журнала', updated: 1, project: null, pinned: false, archived: false, problem: 'Сессию нельзя открыть: …' }],
    });
    expect(screen.queryByRole('button', { name: 'Убрать в корзину' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Удалить сессию «Без журнала»' })).toBeDefined();
  });

  it('keeps saying where a set-aside sessions folder went once its problem is gone, until read', async () => {
    const { rerender, props } = renderSidebar({ sessionsProblem: ROOTS_SESSIONS });
    expect(screen.getByRole('alert').textContent).toBe(ROOTS_SESSIONS);
    fireEvent.click(screen.getByRole('button', { name: 'Убрать в корзину' }));
    expect(calls[0].args).toEqual({ path: '/w/.kestrune/sessions' });
    const said =
      '«/w/.kestrune/sessions» (папка другого пользователя) переименована в «/w/.kestrune/sessions-1.old»; программа ' +
      'создаст новую, когда она понадобится. Прежние сессии остались в «/w/.kestrune/sessions-1.old».';
    await act(async () => calls[0].resolve(said));
    expect(props.onSessionsCleared).toHaveBeenCalledTimes(1);
    rerender({ sessionsProblem: null });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('status').textContent).toContain(said);
    fireEvent.click(screen.getByRole('button', { name: 'Понятно' }));
    expect(screen.queryByText(said)).toBeNull();
  });

  it('names another user’s entry so that its way out reaches it', () => {
    expect(hiddenFaultPath(ROOTS_SESSIONS)).toBe('/w/.kestrune/sessions');
  });

  it('says the sessions folder’s text once: the composer points to the sidebar', () => {
    expect(errorLine(`Доступ запрещён: ${ROOTS_SESSIONS}`, ROOTS_SESSIONS)).toEqual({ text: SAID_IN_SIDEBAR, fix: false });
    expect(errorLine(ROOTS_SESSIONS, null)).toEqual({ text: ROOTS_SESSIONS, fix: true });
    expect(errorLine('другая ошибка', ROOTS_SESSIONS)).toEqual({ text: 'другая ошибка', fix: true });
    expect(errorLine('', ROOTS_SESSIONS)).toEqual({ text: '', fix: false });
  });
  it('says the kept entries in trouble up front, each with its own way out sent back exactly', async () => {
    const fifo =
      'Служебная папка .kestrune: «/w/.kestrune/trash» — именованный канал (FIFO), а программе здесь нужна папка. ' +
      'Уберите его в корзину и повторите.';
    const skills = 'Служебная папка .kestrune: «/w/.kestrune/sk\ufffdlls» — файл, а программе здесь нужна папка.';
    const rootsTrash =
      'Служебная папка .kestrune: «/w/.kestrune/trash» — нет прав на чтение или запись: папка принадлежит другому ' +
      "пользователю (root). Верните её себе командой в терминале: sudo chown -R \"$USER\" '/w/.kestrune/trash'";
    const { props, rerender } = renderSidebar({
      keptProblems: [
        { place: '/w/.kestrune/trash', problem: fifo, clear: '/w/.kestrune/trash' },
        { place: '/w/.kestrune/sk\\xFFlls', problem: skills, clear: '/w/.kestrune/sk\\xFFlls' },
      ],
    });
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([fifo, skills]);
    const buttons = screen.getAllByRole('button', { name: 'Убрать в корзину' });
    expect(buttons).toHaveLength(2);
    fireEvent.click(buttons[1]);
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([['hidden_entry_clear', { path: '/w/.kestrune/sk\\xFFlls' }]]);
    const said = 'Файл «/w/.kestrune/sk\\xFFlls» перемещён в корзину.';
    await act(async () => calls[0].resolve(said));
    expect(props.onSessionsCleared).toHaveBeenCalledTimes(1);
    rerender({ keptProblems: [{ place: '/w/.kestrune/trash', problem: fifo, clear: '/w/.kestrune/trash' }] });
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([fifo]);
    expect(screen.getByRole('status').textContent).toContain(said);

    // Root's trash: only the command in its text gives it back, so no button is offered.
    rerender({ keptProblems: [{ place: '/w/.kestrune/trash', problem: rootsTrash, clear: null }] });
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([rootsTrash]);
    expect(screen.queryByRole('button', { name: 'Убрать в корзину' })).toBeNull();
    rerender({ keptProblems: [] });
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
