// A connected project folder that went away while the program runs (moved, renamed, its disk
// unplugged): the header, the projects panel and the sidebar say so with its place; when it is back,
// the waiting files are read anew and a refusal that told of its absence is taken down.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), appWindow: { ...real.appWindow, onEvent: vi.fn() } };
});

import { appWindow, invoke, listen } from '../../src/bridge';
import { ReviewPanel, type ReviewItem } from '../../src/review/ReviewPanel';
import { WorkspaceView } from '../../src/screens/WorkspaceView';
import { FoldersForm } from '../../src/settings/FoldersForm';
import { ProjectsDrawer } from '../../src/sidebar/ProjectsDrawer';
import { projectUnavailable, unavailableProjects, type Status } from '../../src/status';
import { mainStatus } from './mainStatus';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const GONE =
  'Папка проекта недоступна: /home/me/clients/alpha — её нет на месте: папку переместили, переименовали или удалили, или отключён диск, на котором она лежит. Верните папку на место (например, подключите диск) или, если её переместили, укажите её новое место в настройках («Управлять папками» → «Указать новое место…»).';
const REFUSED = `«@projects/alpha/table.csv»: ${GONE.split(' Верните')[0]} Файл ждёт на проверке: верните папку на место (например, подключите диск) или, если её переместили, укажите её новое место в настройках («Управлять папками» → «Указать новое место…») и примите его снова, или отклоните его.`;

let accepts: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[];

beforeEach(() => {
  accepts = [];
  vi.mocked(invoke).mockImplementation(
    (cmd: string) =>
      new Promise((resolve, reject) => {
        if (cmd === 'review_list' || cmd === 'session_list' || cmd === 'session_log') return resolve([]);
        if (cmd === 'review_accept') return accepts.push({ resolve, reject });
      }),
  );
  vi.mocked(listen).mockImplementation(() => new Promise(() => {}));
  vi.mocked(appWindow.onEvent).mockImplementation(() => new Promise(() => {}));
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

function status(active: string | null, unavailable: Record<string, string> = {}, seq = 1): Status {
  const s = mainStatus({ projects_unavailable: unavailable, seq } as Partial<Status>);
  return {
    ...s,
    config: {
      ...s.config,
      project_folders: [
        { id: 'alpha', path: '/home/me/clients/alpha' },
        { id: 'beta', path: '/home/me/clients/beta' },
      ],
      active_project: active,
    },
  } as Status;
}

async function settle() {
  for (let i = 0; i < 4; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

describe('the status of a connected folder that went away', () => {
  it('is read only for its own id and only as a text', () => {
    expect(projectUnavailable(status(null, { alpha: GONE }), 'alpha')).toBe(GONE);
    expect(projectUnavailable(status(null, { alpha: GONE }), 'beta')).toBe('');
    expect(projectUnavailable({ projects_unavailable: ['x'] } as unknown as Status, '0')).toBe('');
    expect(projectUnavailable({ projects_unavailable: { alpha: 3 } } as unknown as Status, 'alpha')).toBe('');
    expect(projectUnavailable(null, 'alpha')).toBe('');
    expect(unavailableProjects(status(null, { beta: 'b', alpha: 'a' }))).toEqual([
      ['alpha', 'a'],
      ['beta', 'b'],
    ]);
    expect(unavailableProjects({} as Status)).toEqual([]);
  });

  it('is said in the projects panel beside that folder, with the way to the settings instead of opening it', () => {
    const onSettings = vi.fn();
    render(
      <ProjectsDrawer
        status={{ ...status(null, { alpha: GONE }), agents_left_out: { alpha: 'AGENTS.md не читается' } } as Status}
        onChange={vi.fn()}
        onClose={vi.fn()}
        onSettings={onSettings}
      />,
    );
    const buttons = within(screen.getByRole('group', { name: 'Выбрать проект' }))
      .getAllByRole('button')
      .filter((b) => b.hasAttribute('aria-pressed'));
    expect(buttons.map((b) => b.textContent)).toEqual([
      'Все проектыРабота с несколькими папками',
      'alpha/home/me/clients/alphaПапка недоступна',
      'beta/home/me/clients/betaПамять проекта: AGENTS.md',
    ]);
    expect(document.getElementById(buttons[1].getAttribute('aria-describedby') ?? '')?.textContent).toBe(GONE);
    expect(screen.queryByText('AGENTS.md не читается')).toBeNull();
    // A folder that is not there is not offered to be opened; the way on is the settings.
    expect(screen.queryByRole('button', { name: 'Открыть папку' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Управлять папками' }));
    expect(onSettings).toHaveBeenCalledTimes(1);
  });
});

describe('the main screen with a project folder gone', () => {
  const view = (s: Status) => (
    <WorkspaceView status={s} setStatus={() => {}} refreshStatus={() => Promise.resolve()} openSkillsSetup={() => {}} />
  );
  const header = () => screen.getByRole('button', { name: /^Проект:/ });
  const reviewLoads = () => vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === 'review_list').length;

  const ALPHA = ['Папка «alpha» недоступна/home/me/clients/alpha', GONE];
  const BETA = ['Папка «beta» недоступна/home/me/clients/beta', 'b'];
  it.each([
    ['the chosen project', 'alpha', { alpha: GONE }, 'Проект: alpha — папка недоступна ▾', [ALPHA]],
    ['another project than the chosen one', 'beta', { alpha: GONE }, 'Проект: beta ▾', []],
    ['one folder among all projects', null, { alpha: GONE }, 'Проект: Все проекты · одна папка недоступна ▾', [ALPHA]],
    ['two folders among all projects', null, { beta: 'b', alpha: GONE }, 'Проект: Все проекты · недоступно папок: 2 ▾', [ALPHA, BETA]],
    ['a folder no longer connected', null, { gamma: 'g' }, 'Проект: Все проекты ▾', []],
  ])('says it in the header and the sidebar with its place: %s', async (_name, active, gone, label, said) => {
    render(view(status(active, gone)));
    await settle();
    expect(header().textContent).toBe(label);
    expect(header().classList.contains('gone')).toBe(said.length > 0);
    if (said.length > 0) expect(header().getAttribute('title')).toBe(said.map(([, why]) => why).join('\n'));
    // The sidebar names the folder and its place; the whole text is its tooltip.
    const sidebar = document.getElementById('session-sidebar')!;
    expect(
      [...sidebar.querySelectorAll('.session-folder-trouble')].map((e) => [e.textContent, e.getAttribute('title')]),
    ).toEqual(said);
  });

  it('reads the waiting files anew as soon as the folder is back, and says it no more', async () => {
    const { rerender } = render(view(status('alpha', { alpha: GONE })));
    await settle();
    const before = reviewLoads();
    // A status alike changes nothing.
    await act(async () => rerender(view(status('alpha', { alpha: GONE }, 2))));
    await settle();
    expect(reviewLoads()).toBe(before);
    await act(async () => rerender(view(status('alpha', {}, 3))));
    await settle();
    expect(reviewLoads()).toBeGreaterThan(before);
    expect(header().textContent).toBe('Проект: alpha ▾');
    expect(document.querySelectorAll('.session-folder-trouble')).toHaveLength(0);
  });
});

describe('the review drawer when a project folder comes back', () => {
  const item: ReviewItem = {
    rel: '@projects/alpha/table.csv',
    abs: '/w/.kestrune/sessions/s1/out/@projects/alpha/table.csv',
    size: 3,
    overwrites: true,
    target: '/home/me/clients/alpha/table.csv',
  };

  it('takes down a refusal that told of the folder, and keeps one told after it', async () => {
    const panel = (key: string) => <ReviewPanel items={[item]} reload={() => {}} scope="s1" foldersKey={key} />;
    const { rerender } = render(panel('[["alpha","…"]]'));
    fireEvent.click(screen.getByRole('button', { name: /Файлы на проверке/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Принять' }));
    await act(async () => accepts[0].reject(REFUSED));
    expect(screen.getByText(REFUSED)).toBeTruthy();
    // The folder is back: the list says "заменит существующий файл" again, and the refusal goes.
    await act(async () => rerender(panel('[]')));
    expect(screen.queryByText(REFUSED)).toBeNull();
    expect(screen.getByText(/заменит существующий файл/)).toBeTruthy();
    // A refusal after that stays while nothing changes.
    fireEvent.click(screen.getByRole('button', { name: 'Принять' }));
    await act(async () => accepts[1].reject('другая причина'));
    await act(async () => rerender(panel('[]')));
    expect(screen.getByText('другая причина')).toBeTruthy();
  });
});

describe('the settings with a project folder gone', () => {
  it('mark that folder among the connected ones, the whole text as its tooltip, with the way to its new place', () => {
    const s = status(null, { alpha: GONE });
    render(<FoldersForm draft={s.config} onChange={vi.fn()} onError={vi.fn()} unavailable={new Map(unavailableProjects(s))} />);
    const rows = [...document.querySelectorAll('.project-folders li')];
    expect(rows.map((row) => row.textContent)).toEqual([
      '/home/me/clients/alphaнедоступнаУказать новое место…Убрать из списка',
      '/home/me/clients/betaУбрать из списка',
    ]);
    expect(within(rows[0] as HTMLElement).getByText('недоступна').getAttribute('title')).toBe(GONE);
  });
});
