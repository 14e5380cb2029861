import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), appWindow: { ...real.appWindow, onEvent: vi.fn() } };
});

// The panels are drawn by their own components; here only what the main screen binds matters.
const seen = vi.hoisted(() => ({ props: {} as Record<string, Record<string, unknown>> }));
vi.mock('../../src/sidebar/SessionSidebar', () => ({
  SessionSidebar: (props: Record<string, unknown>) => {
    seen.props.sidebar = props;
    return <aside id="session-sidebar" hidden={props.hidden === true} />;
  },
}));
vi.mock('../../src/sidebar/ProjectsDrawer', () => ({
  ProjectsDrawer: (props: Record<string, unknown>) => {
    seen.props.projects = props;
    return <div data-testid="projects" />;
  },
}));
vi.mock('../../src/sidebar/TasksDrawer', () => ({
  TasksDrawer: (props: Record<string, unknown>) => {
    seen.props.tasks = props;
    return <div data-testid="tasks" />;
  },
}));
vi.mock('../../src/settings/SettingsModal', () => ({
  SettingsModal: (props: Record<string, unknown>) => {
    seen.props.settings = props;
    return <div data-testid="settings" />;
  },
}));
vi.mock('../../src/memory/MemoryDialog', () => ({
  MemoryDialog: (props: Record<string, unknown>) => {
    seen.props.memory = props;
    return <div data-testid="memory">{String(props.scope)}</div>;
  },
}));
vi.mock('../../src/main-screen/UpdateBanner', () => ({
  UpdateBanner: (props: Record<string, unknown>) => {
    seen.props.update = props;
    return null;
  },
}));

import { invoke, listen, appWindow } from '../../src/bridge';
import { WorkspaceView } from '../../src/screens/WorkspaceView';
import type { Status } from '../../src/status';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let log: string[];
let failing: Record<string, string>;

beforeEach(() => {
  log = [];
  failing = {};
  seen.props = {};
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    log.push(args && Object.keys(args).length > 0 ? `${cmd} ${JSON.stringify(args)}` : cmd);
    if (Object.hasOwn(failing, cmd)) throw failing[cmd];
    if (cmd === 'session_list') return [{ id: 's1', title: 'Отчёт', updated: 1, project: null, pinned: false, archived: false }];
    if (cmd === 'review_list' || cmd === 'session_log') return [];
    if (cmd === 'get_status') return status();
    return null;
  });
  vi.mocked(listen).mockImplementation(() => new Promise(() => {}));
  vi.mocked(appWindow.onEvent).mockImplementation(() => new Promise(() => {}));
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

function status(extra: Partial<Status> = {}): Status {
  return {
    config: {
      workspace: '/home/me/work',
      project_folders: [{ id: 'p-a', path: '/home/me/clients/alpha' }],
      active_project: 'p-a',
      onboarding_complete: true,
      active: 'openai',
      providers: { openai: { base_url: 'http://x/v1', api_key: '', model: 'gpt-test', context_windows: null } },
      mode: 'agent',
    },
    python: { path: null, version: '', source: '' },
    py_setup: null,
    skills: { loaded: true, count: 0 },
    memory: { global: 0, workspace: 0 },
    running: false,
    running_sessions: ['s2'],
    stopping_sessions: [],
    queue: [],
    session: 's1',
    session_project: null,
    ...extra,
  } as unknown as Status;
}

async function settle() {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

type Op = (...args: unknown[]) => Promise<void>;
const sidebarOp = (name: string) => seen.props.sidebar[name] as Op;

describe('what the main screen binds to the sessions sidebar', () => {
  it('hands over the list, the running sessions and the project paths', async () => {
    render(<WorkspaceView status={status()} setStatus={() => {}} refreshStatus={async () => {}} openSkillsSetup={() => {}} />);
    await settle();
    const props = seen.props.sidebar;
    expect(props.loading).toBe(false);
    expect((props.items as { id: string }[]).map((s) => s.id)).toEqual(['s1']);
    expect([...(props.busy as Set<string>)]).toEqual(['s2']);
    expect([...(props.projectPaths as Map<string, string>)]).toEqual([['p-a', '/home/me/clients/alpha']]);
    expect(props.project).toBe('p-a');
    expect(props.current).toBe('s1');
  });

  it('keeps the project paths it hands over while status polls bring equal folders', async () => {
    const view = (s: Status) => (
      <WorkspaceView status={s} setStatus={() => {}} refreshStatus={async () => {}} openSkillsSetup={() => {}} />
    );
    const { rerender } = render(view(status()));
    await settle();
    const first = seen.props.sidebar.projectPaths;

    // A fresh snapshot with the same folders (new objects, as every poll answers them).
    rerender(view(status({ running_sessions: ['s2', 's3'] })));
    await settle();
    expect([...(seen.props.sidebar.busy as Set<string>)]).toEqual(['s2', 's3']);
    expect(seen.props.sidebar.projectPaths).toBe(first);

    const moved = status();
    moved.config.project_folders = [
      { id: 'p-a', path: '/home/me/clients/alpha' },
      { id: 'p-b', path: '/home/me/clients/beta' },
    ];
    rerender(view(moved));
    await settle();
    expect(seen.props.sidebar.projectPaths).not.toBe(first);
    expect([...(seen.props.sidebar.projectPaths as Map<string, string>)]).toEqual([
      ['p-a', '/home/me/clients/alpha'],
      ['p-b', '/home/me/clients/beta'],
    ]);
  });

  it.each([
    ['onRename', ['s1', 'Новое'], 'session_rename', ['session_rename {"id":"s1","title":"Новое"}', 'session_list']],
    ['onPin', ['s1', true], 'session_pin', ['session_pin {"id":"s1","pinned":true}', 'session_list']],
    ['onArchive', ['s7', true], 'session_archive', ['session_archive {"id":"s7","archived":true}', 'session_list']],
    ['onArchive', ['s1', false], 'session_archive', ['session_archive {"id":"s1","archived":false}', 'session_list']],
    ['onDelete', ['s1'], 'session_delete', ['session_delete {"id":"s1"}', 'refresh', 'session_list']],
  ])('%s runs its command, then reloads; a failure reaches the sidebar as text', async (op, args, cmd, order) => {
    const refresh = vi.fn(async () => {
      log.push('refresh');
    });
    // No session runs here: the two-second status poll of a running one would add refreshes of its
    // own whenever a starved machine makes the test take that long.
    const idle = status({ running_sessions: [] } as Partial<Status>);
    render(<WorkspaceView status={idle} setStatus={() => {}} refreshStatus={refresh} openSkillsSetup={() => {}} />);
    await settle();
    log = [];
    await act(async () => sidebarOp(op)(...args));
    expect(log.filter((l) => !l.startsWith('review_list'))).toEqual(order);

    failing[cmd] = 'Нет такой сессии';
    log = [];
    let error: unknown = null;
    await act(async () => {
      await sidebarOp(op)(...args).catch((e: unknown) => {
        error = e;
      });
    });
    expect(error).toBe('Нет такой сессии');
    expect(log.filter((l) => l === 'session_list' || l === 'refresh')).toEqual([]);
  });
});

describe('archiving the shown session', () => {
  const info = (id: string, extra: Record<string, unknown> = {}) => ({
    id,
    title: `Сессия ${id}`,
    updated: 1,
    project: 'p-a',
    pinned: false,
    archived: false,
    ...extra,
  });

  it.each([
    // The list as the back-end answers it (newest first), and where the screen goes.
    [
      'the next current session of the project',
      [info('s1'), info('s0', { project: null }), info('s8', { archived: true }), info('s5'), info('s4')],
      'session_open {"id":"s5"}',
      'Сессия «Сессия s1» перенесена в архив. Открыта сессия «Сессия s5».',
    ],
    [
      'a pinned one before newer ones',
      [info('s1'), info('s5'), info('s4', { pinned: true })],
      'session_open {"id":"s4"}',
      'Сессия «Сессия s1» перенесена в архив. Открыта сессия «Сессия s4».',
    ],
    [
      'a new session when no other is current',
      [info('s1', { title: '' }), info('s0', { project: null }), info('s8', { archived: true })],
      'session_new',
      'Сессия «Новая сессия» перенесена в архив. Открыта новая сессия.',
    ],
  ])('moves to %s and says so', async (_, list, switched, notice) => {
    vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      log.push(args && Object.keys(args).length > 0 ? `${cmd} ${JSON.stringify(args)}` : cmd);
      if (cmd === 'session_list') return list;
      if (cmd === 'review_list' || cmd === 'session_log') return [];
      return null;
    });
    const refresh = vi.fn(async () => {
      log.push('refresh');
    });
    // No session runs: the status poll would put refreshes of its own between the steps.
    const idle = status({ running_sessions: [] } as Partial<Status>);
    render(<WorkspaceView status={idle} setStatus={() => {}} refreshStatus={refresh} openSkillsSetup={() => {}} />);
    await settle();
    log = [];
    let said: unknown;
    await act(async () => {
      said = await sidebarOp('onArchive')('s1', true);
    });
    expect(said).toBe(notice);
    const steps = log.filter((l) => !l.startsWith('review_list'));
    expect(steps.slice(0, 3)).toEqual(['session_archive {"id":"s1","archived":true}', 'session_list', switched]);
    expect(steps).toContain('refresh');
  });

  it('a failed switch leaves the error line to speak', async () => {
    failing.session_new = 'нет рабочей папки';
    render(<WorkspaceView status={status()} setStatus={() => {}} refreshStatus={async () => {}} openSkillsSetup={() => {}} />);
    await settle();
    let said: unknown = 'unset';
    await act(async () => {
      said = await sidebarOp('onArchive')('s1', true);
    });
    expect(said).toBeUndefined();
    expect(screen.getByText('нет рабочей папки')).toBeTruthy();
  });
});

describe('the header opens the panels and dialogs', () => {
  it('opens projects, tasks, settings and memory, and the settings open the memory dialog above them', async () => {
    const setStatus = vi.fn();
    render(<WorkspaceView status={status()} setStatus={setStatus} refreshStatus={async () => {}} openSkillsSetup={() => {}} />);
    await settle();

    fireEvent.click(screen.getByRole('button', { name: /^Проект: alpha/ }));
    expect(screen.getByTestId('projects')).toBeTruthy();
    expect(seen.props.projects.onChange).toBe(setStatus);
    await act(async () => (seen.props.projects.onSettings as () => void)());
    expect(screen.getByTestId('settings')).toBeTruthy();
    await act(async () => (seen.props.projects.onClose as () => void)());
    expect(screen.queryByTestId('projects')).toBeNull();

    await act(async () => (seen.props.settings.onOpenMemory as (s: string) => void)('workspace'));
    expect(screen.getByTestId('memory').textContent).toBe('workspace');
    expect(screen.getByTestId('settings')).toBeTruthy();
    await act(async () => (seen.props.memory.onClose as () => void)());
    await act(async () => (seen.props.settings.onClose as () => void)());
    expect(screen.queryByTestId('settings')).toBeNull();
    expect(screen.queryByTestId('memory')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Задачи · 1' }));
    expect(screen.getByTestId('tasks')).toBeTruthy();
    expect((seen.props.tasks.sessions as { id: string }[]).map((s) => s.id)).toEqual(['s1']);

    fireEvent.click(screen.getByRole('button', { name: /^Память:/ }));
    expect(screen.getByTestId('memory').textContent).toBe('global');
    expect(seen.props.update.busy).toBe(true);
  });

  it('hides and shows the sidebar and reports it for the sidebar element', async () => {
    render(<WorkspaceView status={status()} setStatus={() => {}} refreshStatus={async () => {}} openSkillsSetup={() => {}} />);
    await settle();
    const toggle = screen.getByRole('button', { name: /^Сессии/ });
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(toggle.getAttribute('aria-controls')).toBe('session-sidebar');
    const sidebar = document.getElementById('session-sidebar');
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    // Hidden, not removed: the same element stays, so what the sidebar holds outlives the toggle.
    expect(document.getElementById('session-sidebar')).toBe(sidebar);
    expect(sidebar!.hidden).toBe(true);
    expect(seen.props.sidebar.hidden).toBe(true);
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(document.getElementById('session-sidebar')).toBe(sidebar);
    expect(sidebar!.hidden).toBe(false);
  });
});
