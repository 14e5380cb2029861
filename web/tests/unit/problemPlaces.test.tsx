// A status problem's place, way out and command come as fields (status.problem_places), not from its
// text; a status without them (an older back-end) still reads as before.

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn() };
});

import { invoke } from '../../src/bridge';
import { SessionProblem } from '../../src/main-screen/SessionProblem';
import { profileProblem } from '../../src/main-screen/StatusPills';
import { SessionSidebar } from '../../src/sidebar/SessionSidebar';
import { problemPlace, problemWayOut, type ProblemPlace, type Status } from '../../src/status';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => {
  vi.mocked(invoke).mockImplementation(async () => 'Убрано в корзину.');
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

// Texts with no «…» — form a parser could take a place from: only the fields name it.
const NOT_UTF8 = 'Не удалось прочитать профиль: файл не в кодировке UTF-8. Отложите его.';
const LOG_LINK = 'Журнал сессии — символическая ссылка. Уберите её в сторону, история останется там, куда она ведёт.';
const ROOT_SESSIONS = 'Папка сессий принадлежит root. Выполните команду.';

function place(kind: string, problem: string, clear: string | null, command: string | null = null): ProblemPlace {
  return { kind, place: `/w/.kestrune/${kind}\\xFF`, problem, clear, command };
}

function status(extra: Partial<Status>): Status {
  return { config: { workspace: '/w' }, session: 's1', ...extra } as unknown as Status;
}

describe('problem places', () => {
  it('finds a problem by its kind, and its text when given', () => {
    const s = status({ problem_places: [place('memory', 'a', null), place('user_file', 'b', '/w/.kestrune/USER.md')] });
    expect(problemPlace(s, ['user_file'])?.clear).toBe('/w/.kestrune/USER.md');
    expect(problemPlace(s, ['memory', 'user_file'], 'b')?.kind).toBe('user_file');
    expect(problemPlace(s, ['config'])).toBeNull();
    // The way out: the address, none (null), or not known (an older status without the fields).
    expect(problemWayOut(s, ['user_file'], 'b')).toBe('/w/.kestrune/USER.md');
    expect(problemWayOut(s, ['memory'], 'a')).toBeNull();
    expect(problemWayOut(status({}), ['memory'], 'a')).toBeUndefined();
    // Fields of another shape are passed over, never trusted.
    expect(problemPlace(status({ problem_places: [null, { kind: 'memory' }] as never }), ['memory'])).toBeNull();
  });

  it('takes the profile problem from its kind, whatever its text says', () => {
    const memory = { global: 0, workspace: 0, problem: NOT_UTF8 };
    expect(profileProblem(status({ memory, problem_places: [place('user_file', NOT_UTF8, null)] }))).toBe(NOT_UTF8);
    expect(profileProblem(status({ memory, problem_places: [place('global_memory', NOT_UTF8, null)] }))).toBe('');
    // Without the fields the text must name the file itself.
    expect(profileProblem(status({ memory }))).toBe('');
  });

  it('says the shown session’s problem above its feed, with the way out the status gives', async () => {
    const s = status({ session_problem: LOG_LINK, problem_places: [place('session', LOG_LINK, '/w/.kestrune/sessions/s1.jsonl')] });
    const onCleared = vi.fn();
    render(<SessionProblem status={s} onCleared={onCleared} />);
    expect(screen.getByRole('alert').textContent).toContain(LOG_LINK);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Убрать в корзину' })));
    expect(invoke).toHaveBeenCalledWith('hidden_entry_clear', { path: '/w/.kestrune/sessions/s1.jsonl' });
    expect(onCleared).toHaveBeenCalled();
  });

  it('offers no button where the status gives none, and shows the command given', () => {
    const command = "sudo chown -R 1000 '/w/.kestrune/sessions'";
    const s = status({ session_problem: ROOT_SESSIONS, problem_places: [place('session', ROOT_SESSIONS, null, command)] });
    render(<SessionProblem status={s} onCleared={vi.fn()} />);
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.getByText(command).tagName).toBe('CODE');
  });

  it('says nothing for a session without a problem', () => {
    const { container } = render(<SessionProblem status={status({ session_problem: null })} onCleared={vi.fn()} />);
    expect(container.innerHTML).toBe('');
  });

  it('clears the sessions folder the status names, not what its text reads', async () => {
    render(
      <SessionSidebar
        sessionsProblem={LOG_LINK}
        sessionsClear={'/w/.kestrune/sessions\\xFF'}
        items={[]}
        current="s1"
        project={null}
        projectPaths={new Map()}
        busy={new Set()}
        asks={new Map()}
        loading={false}
        onOpen={vi.fn(async () => {})}
        onNew={vi.fn(async () => {})}
        onRename={vi.fn(async () => {})}
        onPin={vi.fn(async () => {})}
        onArchive={vi.fn(async () => {})}
        onDelete={vi.fn(async () => {})}
      />,
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Убрать в корзину' })));
    expect(invoke).toHaveBeenCalledWith('hidden_entry_clear', { path: '/w/.kestrune/sessions\\xFF' });
  });
});
