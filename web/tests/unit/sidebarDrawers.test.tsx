import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn() };
});

import { invoke } from '../../src/bridge';
import type { SessionInfo } from '../../src/sessions';
import { ProjectsDrawer } from '../../src/sidebar/ProjectsDrawer';
import { TasksDrawer } from '../../src/sidebar/TasksDrawer';
import type { Status } from '../../src/status';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

let calls: Call[];

beforeEach(() => {
  calls = [];
  vi.mocked(invoke).mockImplementation(
    (cmd: string, args?: Record<string, unknown>) =>
      new Promise<unknown>((resolve, reject) => calls.push({ cmd, args, resolve, reject })) as Promise<never>,
  );
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const flush = () => act(async () => {});
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

function status(extra: Record<string, unknown> = {}, config: Record<string, unknown> = {}): Status {
  return {
    config: {
      workspace: '/home/me/Кеструн',
      project_folders: [
        { id: 'alpha', path: '/home/me/clients/Альфа' },
        { id: 'beta', path: '/mnt/Клиенты/Бета/' },
      ],
      active_project: 'beta',
      ...config,
    },
    running_sessions: [],
    stopping_sessions: [],
    session: 's1',
    ...extra,
  } as unknown as Status;
}

describe('ProjectsDrawer', () => {
  function openDrawer(s: Status = status()) {
    const onChange = vi.fn();
    const onClose = vi.fn();
    const onSettings = vi.fn();
    const view = render(<ProjectsDrawer status={s} onChange={onChange} onClose={onClose} onSettings={onSettings} />);
    return { ...view, onChange, onClose, onSettings };
  }
  const choices = () => within(screen.getByRole('group', { name: 'Выбрать проект' })).getAllByRole('button') as HTMLButtonElement[];

  it('shows the workspace and one choice per connected folder, the active one selected', () => {
    openDrawer();
    expect(screen.getByRole('dialog', { name: 'Проекты' })).toBeDefined();
    expect(screen.getByText('Рабочая папка Kestrune')).toBeDefined();
    expect(screen.getByText('/home/me/Кеструн').closest('[title]')!.getAttribute('title')).toBe('/home/me/Кеструн');
    expect(screen.getByText('Здесь остаются история и временные скрипты.')).toBeDefined();
    expect(choices().map((b) => b.textContent)).toEqual([
      'Все проектыРабота с несколькими папками',
      'Альфа/home/me/clients/АльфаПамять проекта: AGENTS.md',
      'Бета/mnt/Клиенты/Бета/Память проекта: AGENTS.md',
    ]);
    expect(choices().map((b) => b.getAttribute('aria-pressed'))).toEqual(['false', 'false', 'true']);
    expect(choices().map((b) => b.classList.contains('selected'))).toEqual([false, false, true]);
    expect(screen.queryByText(/Добавьте папки клиентов/)).toBeNull();
  });

  it('names each folder by the last part of the path the status gives, a backslash and an end space its own', () => {
    openDrawer(
      status(
        { folders_shown: { workspace: '/home/me/Кеструн', projects: { alpha: '/srv/a\\\\b', beta: '/srv/proj\\x20' } } },
        {
          project_folders: [
            { id: 'alpha', path: '/srv/a\\b' },
            { id: 'beta', path: '/srv/proj ' },
          ],
        },
      ),
    );
    expect(choices().map((b) => b.querySelector('b')?.textContent ?? '')).toEqual(['Все проекты', 'a\\b', 'proj␣']);
  });

  it('selects "Все проекты" without an active project and asks for folders when none is connected', () => {
    openDrawer(status({}, { project_folders: [], active_project: null }));
    expect(choices()).toHaveLength(1);
    expect(choices()[0].getAttribute('aria-pressed')).toBe('true');
    expect(choices()[0].classList.contains('selected')).toBe(true);
    expect(screen.getByText('Добавьте папки клиентов или проектов, чтобы переключаться между ними.')).toBeDefined();
  });

  it.each([
    { name: 'a folder', choice: 1, project: 'alpha' },
    { name: '"Все проекты"', choice: 0, project: null },
    { name: 'the already active folder', choice: 2, project: 'beta' },
  ])('choosing $name selects it, hands over the answered status and closes', async ({ choice, project }) => {
    const { onChange, onClose } = openDrawer();
    fireEvent.click(choices()[choice]);
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([['project_select', { project }]]);
    expect(choices().every((b) => b.disabled)).toBe(true);
    // A second choice while the first runs asks nothing.
    fireEvent.click(choices()[0]);
    expect(calls).toHaveLength(1);
    const answered = status({}, { active_project: project });
    await act(async () => calls[0].resolve(answered));
    expect(onChange).toHaveBeenCalledWith(answered);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('stays open with the failure and lets the user choose again', async () => {
    const { onChange, onClose } = openDrawer();
    fireEvent.click(choices()[1]);
    await act(async () => calls[0].reject('проект не подключён: alpha'));
    expect(screen.getByRole('alert').textContent).toBe('проект не подключён: alpha');
    expect(onChange).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(choices().some((b) => b.disabled)).toBe(false);
    fireEvent.click(choices()[0]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(calls[1].args).toEqual({ project: null });
  });

  it('"Управлять папками" closes the panel before opening the settings', () => {
    const order: string[] = [];
    const onClose = vi.fn(() => order.push('close'));
    const onSettings = vi.fn(() => order.push('settings'));
    render(<ProjectsDrawer status={status()} onChange={vi.fn()} onClose={onClose} onSettings={onSettings} />);
    fireEvent.click(button('Управлять папками'));
    expect(order).toEqual(['close', 'settings']);
    expect(calls).toHaveLength(0);
  });

  it('survives a status without a configuration', () => {
    openDrawer({} as Status);
    expect(choices()).toHaveLength(1);
    expect(choices()[0].getAttribute('aria-pressed')).toBe('true');
  });

  describe('the workspace\'s own "@projects" folder', () => {
    const said =
      'В рабочей папке есть своя папка «/home/me/work/@projects», а «@projects/…» в путях означает подключённые папки: инструменты агента её не видят. Переименуйте её, чтобы агент видел её файлы.';

    afterEach(() => {
      window.location.hash = '';
    });

    it('is said with its place and the way to the workspace, and goes away once the status drops it', async () => {
      const { rerender } = openDrawer(status({ workspace_projects_folder: said }));
      expect(screen.getByText(said).closest('.warn')).not.toBeNull();
      fireEvent.click(button('Открыть рабочую папку'));
      await flush();
      expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe(status().config!.workspace);
      rerender(<ProjectsDrawer status={status({ workspace_projects_folder: null })} onChange={vi.fn()} onClose={vi.fn()} onSettings={vi.fn()} />);
      expect(screen.queryByText(said)).toBeNull();
      expect(screen.queryByRole('button', { name: 'Открыть рабочую папку' })).toBeNull();
    });
  });

  describe('a project whose AGENTS.md the agent does not see', () => {
    const why =
      'Агент не читает AGENTS.md этого проекта: это ссылка, которая ведёт за пределы папки проекта или никуда не ведёт. Замените её обычным файлом.';
    const leftOut = () => status({ agents_left_out: { alpha: why } });
    const projectButtons = () =>
      within(screen.getByRole('group', { name: 'Выбрать проект' }))
        .getAllByRole('button')
        .filter((b) => b.hasAttribute('aria-pressed')) as HTMLButtonElement[];

    afterEach(() => {
      window.location.hash = '';
    });

    it('says so beside that folder only, with the reason and a way to the folder', () => {
      openDrawer(leftOut());
      expect(projectButtons().map((b) => b.textContent)).toEqual([
        'Все проектыРабота с несколькими папками',
        'Альфа/home/me/clients/АльфаПамять проекта: AGENTS.md не используется',
        'Бета/mnt/Клиенты/Бета/Память проекта: AGENTS.md',
      ]);
      const alpha = projectButtons()[1];
      const note = document.getElementById(alpha.getAttribute('aria-describedby') ?? '');
      expect(note?.textContent).toBe(why);
      expect(projectButtons()[2].hasAttribute('aria-describedby')).toBe(false);
      expect(screen.getAllByRole('button', { name: 'Открыть папку' })).toHaveLength(1);
      // Choosing the project still works as before.
      fireEvent.click(alpha);
      expect(calls.map((c) => [c.cmd, c.args])).toEqual([['project_select', { project: 'alpha' }]]);
    });

    it('opens the folder in the program window and shows a failure there', async () => {
      window.location.hash = '#window=native';
      const { onClose } = openDrawer(leftOut());
      fireEvent.click(button('Открыть папку'));
      expect(calls.map((c) => [c.cmd, c.args])).toEqual([['open_path', { path: '/home/me/clients/Альфа' }]]);
      await act(async () => calls[0].reject('нельзя открыть: /home/me/clients/Альфа'));
      expect(screen.getByRole('alert').textContent).toBe('нельзя открыть: /home/me/clients/Альфа');
      expect(onClose).not.toHaveBeenCalled();
    });

    it('shows the folder\'s path without a window', async () => {
      openDrawer(leftOut());
      fireEvent.click(button('Открыть папку'));
      await flush();
      expect(calls).toHaveLength(0);
      const field = screen.getByRole('textbox') as HTMLInputElement;
      expect(field.value).toBe('/home/me/clients/Альфа');
    });

    it('goes away once the status no longer names it', () => {
      const { rerender } = openDrawer(leftOut());
      rerender(<ProjectsDrawer status={status()} onChange={vi.fn()} onClose={vi.fn()} onSettings={vi.fn()} />);
      expect(screen.queryByText(why)).toBeNull();
      expect(screen.queryByRole('button', { name: 'Открыть папку' })).toBeNull();
      expect(projectButtons()[1].textContent).toBe('Альфа/home/me/clients/АльфаПамять проекта: AGENTS.md');
    });
  });
});

describe('TasksDrawer', () => {
  const sessions: SessionInfo[] = [
    { id: 's1', title: 'Отчёт по продажам', updated: 3, project: null, pinned: false, archived: false },
    { id: 's2', title: '', updated: 2, project: null, pinned: false, archived: false },
    { id: 's3', title: 'Сверка', updated: 1, project: 'alpha', pinned: false, archived: false },
  ];

  function openDrawer(s: Status, onOpen = vi.fn(async (_id: string) => {})) {
    const onClose = vi.fn();
    const onRefresh = vi.fn(async () => {});
    const view = render(<TasksDrawer status={s} sessions={sessions} onOpen={onOpen} onClose={onClose} onRefresh={onRefresh} />);
    const rerender = (next: Status) =>
      view.rerender(<TasksDrawer status={next} sessions={sessions} onOpen={onOpen} onClose={onClose} onRefresh={onRefresh} />);
    return { ...view, onOpen, onClose, onRefresh, rerender };
  }
  const cards = (container: HTMLElement) =>
    [...container.ownerDocument.querySelectorAll('.task-list > *')].map((card) =>
      [...card.children].map((part) => part.textContent),
    );

  it('says when nothing runs', () => {
    openDrawer(status());
    expect(screen.getByRole('dialog', { name: 'Задачи' })).toBeDefined();
    expect(
      screen.getByText('Здесь видны все работающие сессии, включая фоновые. Можно открыть переписку или остановить задачу.'),
    ).toBeDefined();
    expect(screen.getByText('Сейчас нет работающих задач.')).toBeDefined();
  });

  it('shows one card per running session in the status order', () => {
    const { container } = openDrawer(
      status({ running_sessions: ['s3', 's1', 's2', 'ghost'], stopping_sessions: ['s2'], session: 's1' }),
    );
    expect(cards(container)).toEqual([
      ['Сверка', 'Работает в фоне', 'Открыть сессиюОстановить'],
      ['Отчёт по продажам', 'Открыта сейчас', 'Открыть сессиюОстановить'],
      ['Задача в сессии', 'Останавливается…', 'Открыть сессиюОстанавливается…'],
      ['Задача в сессии', 'Работает в фоне', 'Открыть сессиюОстановить'],
    ]);
    expect(screen.queryByText('Сейчас нет работающих задач.')).toBeNull();
    const stopping = screen.getAllByRole('button', { name: 'Останавливается…' }) as HTMLButtonElement[];
    expect(stopping.map((b) => b.disabled)).toEqual([true]);
  });

  it('opens a session and then closes the panel', async () => {
    let finish!: () => void;
    const onOpen = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const { onClose } = openDrawer(status({ running_sessions: ['s3'] }), onOpen);
    fireEvent.click(button('Открыть сессию'));
    expect(onOpen).toHaveBeenCalledWith('s3');
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => finish());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('stops a session and keeps it stopping until the status drops the run', async () => {
    const { onRefresh, rerender } = openDrawer(status({ running_sessions: ['s3', 's1'] }));
    fireEvent.click(screen.getAllByRole('button', { name: 'Остановить' })[0]);
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([['agent_stop', { session: 's3' }]]);
    expect(button('Останавливается…').disabled).toBe(true);
    expect(screen.getAllByText('Останавливается…')).toHaveLength(2);
    expect(onRefresh).not.toHaveBeenCalled();
    await act(async () => calls[0].resolve(null));
    expect(onRefresh).toHaveBeenCalledTimes(1);
    // The back-end has not dropped the run yet: the card stays stopping.
    rerender(status({ running_sessions: ['s3', 's1'] }));
    expect(button('Останавливается…').disabled).toBe(true);
    rerender(status({ running_sessions: ['s1'] }));
    expect(screen.queryByText('Сверка')).toBeNull();
    expect(button('Остановить').disabled).toBe(false);
  });

  it.each([
    { name: 'the stop', failAt: 'stop' },
    { name: 'the refresh after it', failAt: 'refresh' },
  ])('shows a failure of $name and lets the user stop again', async ({ failAt }) => {
    const { onRefresh } = openDrawer(status({ running_sessions: ['s3'] }));
    if (failAt === 'refresh') onRefresh.mockRejectedValueOnce('нет связи');
    fireEvent.click(button('Остановить'));
    await act(async () => (failAt === 'stop' ? calls[0].reject('нет связи') : calls[0].resolve(null)));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('нет связи');
    expect(button('Остановить').disabled).toBe(false);
    expect(screen.getByText('Работает в фоне')).toBeDefined();
  });

  it('closes with Escape', () => {
    const { onClose } = openDrawer(status());
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
