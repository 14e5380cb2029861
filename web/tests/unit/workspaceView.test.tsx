import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), appWindow: { ...real.appWindow, onEvent: vi.fn() } };
});

// The feed and the review panels are drawn by their own components; here only what the main
// screen hands them matters.
const seen = vi.hoisted(() => ({
  feed: null as null | Record<string, unknown>,
  feedRenders: 0,
  reviews: [] as Record<string, unknown>[],
}));
vi.mock('../../src/feed/Feed', () => ({
  Feed: (props: { items: { type: string; text?: string; step?: number }[] }) => {
    seen.feed = props;
    seen.feedRenders += 1;
    return (
      <ol data-testid="feed">
        {props.items.map((item, i) => (
          <li key={i}>{item.type === 'user' ? `user:${item.text}` : item.type === 'step' ? `step:${item.step}` : item.type}</li>
        ))}
      </ol>
    );
  },
}));
vi.mock('../../src/review/ReviewPanel', () => ({
  ReviewPanel: (props: Record<string, unknown>) => {
    seen.reviews.push(props);
    return null;
  },
}));

import { appWindow, invoke, listen } from '../../src/bridge';
import { forgetHomeFolder } from '../../src/settings/folderRisk';
import { WorkspaceView } from '../../src/screens/WorkspaceView';
import type { Status } from '../../src/status';
import { mainStatus } from './mainStatus';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Pending {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

let calls: Pending[];
let agent: ((payload: unknown) => void) | null;
let finishRegistration: (() => void) | null;
// What `get_status` answers; unset, it never answers.
let statusAnswer: Status | undefined;
let windowEvent: ((payload: unknown) => void) | null;

beforeEach(() => {
  calls = [];
  agent = null;
  finishRegistration = null;
  seen.feed = null;
  seen.reviews = [];
  statusAnswer = undefined;
  windowEvent = null;
  vi.mocked(invoke).mockImplementation(
    (cmd: string, args?: Record<string, unknown>) =>
      new Promise((resolve, reject) => {
        if (cmd === 'review_list' || cmd === 'session_list') return resolve([]);
        if (cmd === 'get_status') return statusAnswer === undefined ? undefined : resolve(statusAnswer);
        calls.push({ cmd, args, resolve, reject });
      }),
  );
  // The "agent" registration completes only when the test says so, as the stream's "ready" would.
  vi.mocked(listen).mockImplementation((event: string, cb: (payload: never) => void) => {
    if (event !== 'agent') return new Promise(() => {});
    agent = cb as (payload: unknown) => void;
    return new Promise((resolve) => {
      finishRegistration = () => resolve(() => (agent = null));
    });
  });
  vi.mocked(appWindow.onEvent).mockImplementation((cb: (payload: never) => void) => {
    windowEvent = cb as (payload: unknown) => void;
    return new Promise(() => {});
  });
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const status = mainStatus;

function view(s: Status = status()) {
  return (
    <WorkspaceView status={s} setStatus={() => {}} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />
  );
}

async function emit(event: Record<string, unknown>) {
  await act(async () => agent!(event));
}

async function settle() {
  await act(async () => {
    await Promise.resolve();
  });
}

function feedTexts(): string[] {
  const feed = screen.queryByTestId('feed');
  return feed ? [...feed.querySelectorAll('li')].map((li) => li.textContent!) : [];
}

describe('the feed of the current session', () => {
  it('reads the stored log only after the listener is registered and shows overlapping events once', async () => {
    render(view());
    await emit({ kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' });
    await settle();
    expect(calls.filter((c) => c.cmd === 'session_log')).toEqual([]);

    await act(async () => finishRegistration!());
    await emit({ kind: 'run_start', session: 's1', event_id: 'p:2', model: 'm' });
    await emit({ kind: 'step_start', session: 's1', event_id: 'p:3', step: 1 });
    await emit({ kind: 'user', session: 's2', event_id: 'p:4', text: 'чужое' });
    const log = calls.find((c) => c.cmd === 'session_log')!;
    expect(log.args).toEqual({ id: 's1' });
    expect(feedTexts()).toEqual([]);

    // The log file already held the first two events; the step arrived only live.
    await act(async () =>
      log.resolve([
        { kind: 'user', session: 's1', event_id: 'p:1', text: 'привет' },
        { kind: 'run_start', session: 's1', event_id: 'p:2', model: 'm' },
      ]),
    );
    expect(feedTexts()).toEqual(['user:привет', 'run', 'step:1']);

    // Later live events are compared with the log's marks; a new prefix is always applied.
    await emit({ kind: 'user', session: 's1', event_id: 'p:2', text: 'повтор' });
    await emit({ kind: 'error', session: 's1', event_id: 'q:1', message: 'сбой' });
    expect(feedTexts()).toEqual(['user:привет', 'run', 'step:1', 'error']);
  });

  it('starts an empty feed for another session and shows the empty-state texts', async () => {
    const { rerender } = render(view());
    await act(async () => finishRegistration!());
    await act(async () => calls.find((c) => c.cmd === 'session_log')!.resolve([{ kind: 'user', text: 'a', event_id: 'p:1' }]));
    expect(feedTexts()).toEqual(['user:a']);
    expect(screen.queryByText('Что сделать?')).toBeNull();

    await act(async () => rerender(view(status({ session: 's2' }))));
    expect(feedTexts()).toEqual([]);
    expect(screen.getByText('Что сделать?')).toBeTruthy();
    const logs = calls.filter((c) => c.cmd === 'session_log');
    expect(logs.map((c) => c.args)).toEqual([{ id: 's1' }, { id: 's2' }]);
  });

  it('shows a failing log read in the error line and keeps the live events', async () => {
    render(view());
    await emit({ kind: 'user', session: 's1', text: 'живое' });
    await act(async () => finishRegistration!());
    await act(async () => calls.find((c) => c.cmd === 'session_log')!.reject('Журнал не читается'));
    expect(feedTexts()).toEqual(['user:живое']);
    expect(document.querySelector('.composer .hint.err')!.textContent).toBe('Журнал не читается');
  });

  it('passes the follow-up that adds to the composer, names its widget and does not start a run', async () => {
    render(view());
    await act(async () => finishRegistration!());
    await act(async () => calls.find((c) => c.cmd === 'session_log')!.resolve([{ kind: 'user', text: 'a' }]));
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'старое' } });
    await act(async () => (seen.feed!.onFollowup as (t: string, from: string) => void)('Построй график', 'out/report.html'));
    const area = screen.getByRole('textbox') as HTMLTextAreaElement;
    expect(area.value).toBe('старое\n\nПострой график');
    expect(document.querySelector('.composer-origin')!.textContent).toBe(
      'Текст от виджета «out/report.html» — проверьте и отправьте',
    );
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Отправить' }));
    expect(calls.filter((c) => c.cmd === 'agent_run')).toEqual([]);
  });
});

describe('a workspace folder that is gone', () => {
  beforeEach(() => {
    forgetHomeFolder();
    // Looked at again, the folder is still gone.
    statusAnswer = status({ workspace_missing: true } as Partial<Status>);
  });
  // The home folder, asked of the back-end once a folder is picked (to tell whether it is the whole home).
  const answerHome = () =>
    act(async () =>
      calls
        .find((c) => c.cmd === 'browse_folder')
        ?.resolve({ path: '/home/me', parent: '/home', file: false, entries: [], more: 0, home: '/home/me' }),
    );

  it('says so at once instead of the empty screen, in the sidebar too, and asks for the folder at once', async () => {
    const setStatus = vi.fn();
    const gone = status({ workspace_missing: true } as Partial<Status>);
    const { rerender } = render(
      <WorkspaceView status={gone} setStatus={setStatus} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />,
    );
    const notice = screen.getByRole('alert');
    expect(notice.querySelector('h2')!.textContent).toBe('Рабочая папка не найдена');
    expect(notice.textContent).toContain('Папки /home/me/work больше нет');
    expect(screen.queryByText('Что сделать?')).toBeNull();
    // The sidebar says why it is empty, and starts no session that could not run.
    await settle();
    const sidebar = document.getElementById('session-sidebar')!;
    expect(sidebar.textContent).toContain('Рабочая папка недоступна — сессии появятся, когда вы выберете её заново.');
    expect(sidebar.textContent).not.toContain('Здесь появятся ваши сессии');
    expect((screen.getByRole('button', { name: '+ Новая сессия' }) as HTMLButtonElement).disabled).toBe(true);

    // The button asks for the folder itself (no settings dialog) and stores it.
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать папку заново' }));
    expect(screen.queryByRole('dialog', { name: 'Настройки' })).toBeNull();
    await settle();
    await act(async () => calls.find((c) => c.cmd === 'pick_folder')!.resolve('/home/me/moved'));
    await answerHome();
    const save = calls.find((c) => c.cmd === 'save_config')!;
    const config = (save.args as { config: Record<string, unknown> }).config;
    expect(config.workspace).toBe('/home/me/moved');
    expect(config.active).toBe(gone.config!.active);
    const saved = status({ config: { ...gone.config!, workspace: '/home/me/moved' } } as Partial<Status>);
    await act(async () => save.resolve(saved));
    expect(setStatus).toHaveBeenCalledWith(saved);

    // The folder is back: the notice goes, and a new session can be made.
    await act(async () => rerender(view(status({ workspace_missing: false } as Partial<Status>))));
    expect(screen.queryByText('Рабочая папка не найдена')).toBeNull();
    expect(screen.getByText('Что сделать?')).toBeTruthy();
    expect((screen.getByRole('button', { name: '+ Новая сессия' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('says why the whole home folder is risky and stores it only when asked to', async () => {
    render(view(status({ workspace_missing: true } as Partial<Status>)));
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать папку заново' }));
    await settle();
    await act(async () => calls.find((c) => c.cmd === 'pick_folder')!.resolve('/home/me'));
    await answerHome();
    expect(document.querySelector('.folder-risk')!.textContent).toContain('Это вся ваша домашняя папка');
    expect(calls.filter((c) => c.cmd === 'save_config')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Всё равно выбрать' }));
    await settle();
    const save = calls.find((c) => c.cmd === 'save_config')!;
    expect((save.args as { config: Record<string, unknown> }).config.workspace).toBe('/home/me');
  });

  it('shows why a chosen folder was not stored and keeps the notice', async () => {
    render(view(status({ workspace_missing: true } as Partial<Status>)));
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать папку заново' }));
    await settle();
    await act(async () => calls.find((c) => c.cmd === 'pick_folder')!.resolve('/home/me/x'));
    await answerHome();
    await act(async () => calls.find((c) => c.cmd === 'save_config')!.reject('папка не найдена'));
    expect(screen.getByRole('alert').querySelector('.hint.err')!.textContent).toBe('папка не найдена');
    expect((screen.getByRole('button', { name: 'Выбрать папку заново' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('a workspace folder whose hidden folder cannot serve', () => {
  const reason =
    'Служебная папка «/home/me/work/.kestrune» — символическая ссылка, а программа хранит сессии, память и навыки ' +
    'только в обычной папке. Выберите другую рабочую папку или замените ссылку .kestrune обычной папкой.';
  const unusable = () => status({ workspace_missing: true, workspace_problem: reason } as Partial<Status>);
  beforeEach(() => {
    forgetHomeFolder();
    statusAnswer = unusable();
  });

  it('says why in the back-end words, in the header too, and stores another folder', async () => {
    const setStatus = vi.fn();
    render(<WorkspaceView status={unusable()} setStatus={setStatus} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />);
    const notice = screen.getByRole('alert');
    expect(notice.querySelector('h2')!.textContent).toBe('Рабочая папка недоступна');
    expect(notice.querySelector('p')!.textContent).toBe(reason);
    expect(notice.textContent).not.toContain('больше нет');
    expect(document.querySelector('header button.folder')!.getAttribute('title')).toBe(
      'Рабочая папка недоступна: /home/me/work',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать другую папку' }));
    await settle();
    await act(async () => calls.find((c) => c.cmd === 'pick_folder')!.resolve('/home/me/other'));
    await act(async () =>
      calls
        .find((c) => c.cmd === 'browse_folder')
        ?.resolve({ path: '/home/me', parent: '/home', file: false, entries: [], more: 0, home: '/home/me' }),
    );
    const save = calls.find((c) => c.cmd === 'save_config')!;
    expect((save.args as { config: Record<string, unknown> }).config.workspace).toBe('/home/me/other');
    const saved = status({ config: { ...unusable().config!, workspace: '/home/me/other' } } as Partial<Status>);
    await act(async () => save.resolve(saved));
    expect(setStatus).toHaveBeenCalledWith(saved);
  });

  it('leaves once the hidden folder was mended, with nothing to choose', async () => {
    const setStatus = vi.fn();
    render(<WorkspaceView status={unusable()} setStatus={setStatus} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />);
    statusAnswer = status({ workspace_missing: false, workspace_problem: null, seq: 7 } as Partial<Status>);
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать другую папку' }));
    await settle();
    expect(setStatus).toHaveBeenCalledWith(statusAnswer);
    expect(calls.filter((c) => c.cmd === 'pick_folder' || c.cmd === 'save_config')).toEqual([]);
  });
});

describe('a workspace folder put back where it was', () => {
  const gone = () => status({ workspace_missing: true } as Partial<Status>);
  const back = () => status({ workspace_missing: false, seq: 7 } as Partial<Status>);

  it('leaves the screen at a click on its button, with nothing to choose', async () => {
    const setStatus = vi.fn();
    render(<WorkspaceView status={gone()} setStatus={setStatus} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />);
    statusAnswer = back();
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать папку заново' }));
    await settle();
    expect(setStatus).toHaveBeenCalledWith(statusAnswer);
    expect(calls.filter((c) => c.cmd === 'pick_folder' || c.cmd === 'save_config')).toEqual([]);
  });

  it('is looked for when the desktop window is activated', async () => {
    const refreshStatus = vi.fn(() => Promise.resolve());
    render(<WorkspaceView status={gone()} setStatus={() => {}} refreshStatus={refreshStatus} openSkillsSetup={() => {}} />);
    await act(async () => windowEvent!({ type: 'focus', focused: false }));
    await act(async () => windowEvent!({ type: 'drop', paths: ['/x'] }));
    expect(refreshStatus).not.toHaveBeenCalled();
    await act(async () => windowEvent!({ type: 'focus', focused: true }));
    expect(refreshStatus).toHaveBeenCalledTimes(1);
  });

  it('reads its sessions and prepared files anew', async () => {
    const { rerender } = render(view(gone()));
    await settle();
    const loads = (cmd: string) => vi.mocked(invoke).mock.calls.filter(([c]) => c === cmd).length;
    const before = { sessions: loads('session_list'), review: loads('review_list') };
    await act(async () => rerender(view(back())));
    await settle();
    expect(loads('session_list')).toBe(before.sessions + 1);
    expect(loads('review_list')).toBeGreaterThan(before.review);
  });
});

describe('what became of the files left for review', () => {
  const reviewLoads = () => vi.mocked(invoke).mock.calls.filter(([cmd, args]) => cmd === 'review_list' && args?.scope === 's1').length;

  it('takes the decisions from the session’s events, stored and live, and reloads the lists on a live one', async () => {
    render(view());
    await act(async () => finishRegistration!());
    const stored = [
      { kind: 'run_end', session: 's1', event_id: 'p:1', reason: 'done', review: [{ rel: 'a.md' }, { rel: 'b.md' }] },
      { kind: 'reviewed', session: 's1', event_id: 'p:2', outcome: 'accepted', files: ['a.md'] },
    ];
    await act(async () => calls.find((c) => c.cmd === 'session_log')!.resolve(stored));
    const items = () => (seen.feed!.items as { type: string }[]).map((item) => item.type);
    expect(items()).toEqual(['end', 'reviewed']);

    const before = reviewLoads();
    await emit({ kind: 'reviewed', session: 's2', event_id: 'q:1', outcome: 'rejected', files: ['b.md'] });
    expect(reviewLoads()).toBe(before);
    await emit({ kind: 'reviewed', session: 's1', event_id: 'q:2', outcome: 'rejected', files: ['b.md'] });
    expect(items()).toEqual(['end', 'reviewed', 'reviewed']);
    expect(reviewLoads()).toBe(before + 1);
  });

  it('reads the lists anew at once when the connected folders change, not on a status alike', async () => {
    const withFolders = (folders: { id: string; path: string }[]) => {
      const s = status();
      return { ...s, config: { ...s.config, project_folders: folders } } as Status;
    };
    const { rerender } = render(view(withFolders([])));
    await settle();
    const before = reviewLoads();
    await act(async () => rerender(view(withFolders([]))));
    expect(reviewLoads()).toBe(before);
    // The folder a waiting file was prepared for is connected again: where it goes is known now.
    await act(async () => rerender(view(withFolders([{ id: 'p1', path: '/home/me/Проект' }]))));
    await settle();
    expect(reviewLoads()).toBe(before + 1);
  });

  it('accepts from the feed and reloads the lists, also after a failure', async () => {
    render(view());
    await act(async () => finishRegistration!());
    await act(async () => calls.find((c) => c.cmd === 'session_log')!.resolve([{ kind: 'user', text: 'a' }]));
    const before = reviewLoads();
    await act(async () => {
      void (seen.feed!.onAcceptFiles as (rels: string[]) => void)(['a.md']);
    });
    const accept = calls.find((c) => c.cmd === 'review_accept')!;
    expect(accept.args).toEqual({ items: ['a.md'], scope: 's1' });
    await act(async () => accept.reject('нельзя заменить папку файлом при приёмке'));
    expect(reviewLoads()).toBe(before + 1);
    expect(screen.getByText('нельзя заменить папку файлом при приёмке')).toBeTruthy();
  });

  it('offers the way out under a refusal that names an entry of the hidden folder, such as a trash of root\u2019s', async () => {
    render(view());
    await act(async () => finishRegistration!());
    await act(async () => calls.find((c) => c.cmd === 'session_log')!.resolve([{ kind: 'user', text: 'a' }]));
    await act(async () => {
      void (seen.feed!.onAcceptFiles as (rels: string[]) => void)(['a.md']);
    });
    const refusal =
      '«a.md»: Служебная папка .kestrune: «/w/.kestrune/trash» — нет прав на чтение или запись: это папка или файл другого пользователя (например, программу однажды запустили от root) или доступ к нему закрыт. Верните себе права на него или уберите его и повторите.';
    await act(async () => calls.find((c) => c.cmd === 'review_accept')!.reject(refusal));
    expect(screen.getByText(refusal)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Убрать в корзину' }));
    expect(calls.filter((c) => c.cmd === 'hidden_entry_clear').map((c) => c.args)).toEqual([{ path: '/w/.kestrune/trash' }]);
    // Accepted again once the way out was used: the refusal is gone with its button.
    await act(async () => {
      void (seen.feed!.onAcceptFiles as (rels: string[]) => void)(['a.md']);
    });
    await act(async () => calls.filter((c) => c.cmd === 'review_accept')[1].resolve(['a.md']));
    expect(screen.queryByText(refusal)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Убрать в корзину' })).toBeNull();
  });
});

describe('permission requests waiting in other sessions', () => {
  const pill = () => document.querySelector('.waiting-pill');

  it('counts live asks per session and opens the first waiting one', async () => {
    render(view());
    await act(async () => finishRegistration!());
    await emit({ kind: 'permission_ask', session: 's1', id: 't0' });
    expect(pill()).toBeNull();

    await emit({ kind: 'permission_ask', session: 's2', id: 't1' });
    await emit({ kind: 'permission_ask', session: 's2', id: 't2' });
    await emit({ kind: 'permission_ask', session: 's3', id: 't3' });
    expect(pill()!.textContent).toBe('❓ Ждёт ответа в другой сессии');
    expect(pill()!.getAttribute('title')).toBe('Агент в другой сессии ждёт разрешения');

    await emit({ kind: 'permission_answer', session: 's2', id: 't1', answer: 'once' });
    fireEvent.click(pill()!);
    expect(calls.filter((c) => c.cmd === 'session_open').map((c) => c.args)).toEqual([{ id: 's2' }]);

    await emit({ kind: 'run_end', session: 's2', reason: 'done' });
    await emit({ kind: 'permission_answer', session: 's3', id: 't3', answer: 'reject' });
    await emit({ kind: 'permission_answer', session: 's3', id: 't3', answer: 'reject' });
    expect(pill()).toBeNull();
    await emit({ kind: 'permission_ask', session: 's3', id: 't4' });
    expect(pill()).not.toBeNull();
  });
});

describe('a sparse status', () => {
  it('draws the screen from a snapshot that leaves most fields out', async () => {
    const sparse = {
      config: { workspace: '/home/me/work', active: 'openai', providers: { openai: { model: 'm' } }, onboarding_complete: true },
      py_setup: null,
    } as unknown as Status;
    render(view(sparse));
    await act(async () => finishRegistration!());
    expect(document.querySelector('.folder')!.textContent).toBe(' Kestrune: work');
    expect(document.querySelector('.model-pill')!.textContent).toBe('OpenAI-совместимый · m');
    expect(document.querySelector('.project-btn')!.textContent).toBe('Проект: Все проекты ▾');
    expect(document.querySelector('.sessions-btn')!.textContent).toBe('Сессии');
    expect(document.querySelector('.tasks-btn')!.textContent).toBe('Задачи · 0');
    expect(screen.getByRole('button', { name: 'Отправить' })).toBeTruthy();
    expect(calls.find((c) => c.cmd === 'session_log')!.args).toEqual({ id: '' });
  });

  // A configuration folder the program cannot write in is said above everything, before a save meets
  // it, and in the settings; a configuration file that was not read is the first-run screen's to say.
  it.each([
    ['Папка настроек «/h/.config/ru.kestrune.desktop» принадлежит пользователю root. Программа читает настройки, но не может сохранить их.', true],
    ['Файл настроек «/h/.config/ru.kestrune.desktop/config.json» не удалось прочитать: пуст.', false],
  ])('says %s on the main screen: %s', async (problem, said) => {
    render(view(status({ config_problem: problem })));
    await act(async () => finishRegistration!());
    expect(document.querySelector('.config-banner')?.textContent ?? null).toBe(said ? problem : null);
    fireEvent.click(screen.getByRole('button', { name: 'Настройки' }));
    const dialog = screen.getByRole('dialog', { name: 'Настройки' });
    expect(within(dialog).queryByRole('alert')?.textContent ?? null).toBe(said ? problem : null);
  });

  it('names the running sessions and the active project', () => {
    const s = status({
      running_sessions: ['s1', 's9'],
      running: true,
      config: {
        ...status().config,
        project_folders: [{ id: 'p1', path: '/home/me/Проекты/Отчёты/' }],
        active_project: 'p1',
      },
    } as Partial<Status>);
    render(view(s));
    expect(document.querySelector('.sessions-btn')!.textContent).toBe('Сессии · 2 в работе');
    expect(document.querySelector('.sessions-btn')!.getAttribute('aria-expanded')).toBe('true');
    expect(document.querySelector('.tasks-btn')!.textContent).toBe('Задачи · 2');
    expect(document.querySelector('.project-btn')!.textContent).toBe('Проект: Отчёты ▾');
    expect(screen.getByRole('button', { name: 'Остановить агента' })).toBeTruthy();
  });
});

describe('a streamed answer', () => {
  it('draws its deltas once a frame, and at once with the next event of another kind', async () => {
    const frames = new Map<number, FrameRequestCallback>();
    let nextFrame = 1;
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
      frames.set(nextFrame, cb);
      return nextFrame++;
    });
    vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
    const runFrames = () =>
      act(async () => {
        const due = [...frames.values()];
        frames.clear();
        for (const cb of due) cb(0);
      });
    try {
      const shownText = () => {
        const items = (seen.feed?.items ?? []) as { type: string; text?: string }[];
        return items.find((i) => i.type === 'step')?.text;
      };
      render(view());
      await act(async () => finishRegistration!());
      await act(async () => calls.find((c) => c.cmd === 'session_log')!.resolve([]));
      await runFrames();
      await emit({ kind: 'run_start', session: 's1', event_id: 'p:1', model: 'm' });
      await emit({ kind: 'step_start', session: 's1', event_id: 'p:2', step: 1 });
      expect(shownText()).toBe('');

      const before = seen.feedRenders;
      for (const piece of ['Пер', 'вый ', 'кус', 'ок']) await emit({ kind: 'text_delta', session: 's1', text: piece });
      expect(seen.feedRenders - before).toBe(0);
      await runFrames();
      expect(seen.feedRenders - before).toBe(1);
      expect(shownText()).toBe('Первый кусок');

      // Deltas still waiting for their frame are drawn together with an event of another kind.
      await emit({ kind: 'text_delta', session: 's1', text: ', второй' });
      await emit({ kind: 'assistant', session: 's1', text: 'Первый кусок, второй' });
      expect(shownText()).toBe('Первый кусок, второй');
      expect(frames.size).toBe(0);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('the workspace button', () => {
  afterEach(() => {
    window.location.hash = '';
  });

  it('opens the folder on the desktop in the program window, and shows its path to copy without one', async () => {
    const path = status().config.workspace ?? '';
    window.location.hash = '#token=t&window=native';
    render(view());
    const button = document.querySelector('header button.folder') as HTMLButtonElement;
    fireEvent.click(button);
    await settle();
    expect(calls.filter((c) => c.cmd === 'open_path').map((c) => c.args)).toEqual([{ path }]);
    expect(screen.queryByRole('dialog', { name: 'Где лежит папка' })).toBeNull();
    cleanup();
    calls = [];

    window.location.hash = '#token=t';
    render(view());
    fireEvent.click(document.querySelector('header button.folder') as HTMLButtonElement);
    await settle();
    expect(calls.filter((c) => c.cmd === 'open_path')).toEqual([]);
    const dialog = screen.getByRole('dialog', { name: 'Где лежит папка' });
    const field = within(dialog).getByRole('textbox', { name: 'Путь' }) as HTMLInputElement;
    expect(field.value).toBe(path);
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, path.length]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Закрыть' }));
    expect(screen.queryByRole('dialog', { name: 'Где лежит папка' })).toBeNull();
  });
});
