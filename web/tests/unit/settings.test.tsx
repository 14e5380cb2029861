import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn() };
});

// The provider form is its own component; here it only has to edit the draft it is given and
// receive the account status, through the operations the dialog hands it.
vi.mock('../../src/settings/ProviderForm', () => ({
  ProviderForm: (props: {
    draft: Config;
    onChange: (draft: Config) => void;
    status: Status;
    onStatus: (status: Status) => void;
  }) => (
    <div data-testid="provider" data-logged-in={String(props.status?.ulvo?.logged_in)}>
      <button
        type="button"
        onClick={() =>
          props.onChange({
            ...props.draft,
            active: 'openai',
            providers: {
              ...props.draft.providers,
              openai: { base_url: 'https://llm.example/v1', api_key: 'sk-1', model: 'm1', context_windows: { m1: 8192 } },
            },
          })
        }
      >
        fake: провайдер
      </button>
      <button
        type="button"
        onClick={() =>
          props.onChange({
            ...props.draft,
            providers: {
              ...props.draft.providers,
              ulvo: { ...props.draft.providers.ulvo, context_windows: { m0: 8192.5 } },
            },
          })
        }
      >
        fake: дробное окно
      </button>
      <button
        type="button"
        onClick={() => props.onStatus({ ...props.status, ulvo: { logged_in: true, pending: false, user: null } })}
      >
        fake: вход
      </button>
    </div>
  ),
}));

import { invoke } from '../../src/bridge';
import { STEP_LIMIT_NOT_WHOLE, STEP_LIMIT_TOO_BIG, WINDOW_PROBLEM } from '../../src/settings/draftCheck';
import { SettingsModal, type SettingsModalProps } from '../../src/settings/SettingsModal';
import type { Config, Status } from '../../src/status';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Handler>;

beforeEach(() => {
  answers = {};
  document.documentElement.setAttribute('data-theme', 'light');
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    const answer = answers[cmd];
    if (!answer) throw `команда пока недоступна: ${cmd}`;
    return answer(args ?? {});
  });
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const flush = () => act(async () => {});

function makeConfig(extra: Partial<Config> = {}): Config {
  return {
    workspace: '/home/me/Work',
    project_folders: [{ id: 'p-a', path: '/srv/a' }],
    active_project: 'p-a',
    onboarding_complete: true,
    profile: { name: 'Иван', domain: 'аудит', about: '' },
    enabled_skills: ['xlsx', 'pdf'],
    active: 'ulvo',
    providers: { ulvo: { base_url: 'https://api.example/v1', api_key: '', model: 'm0', context_windows: null } },
    permissions: { delete: 'ask', python: 'ask', read: 'allow', zzz_custom: 'deny' },
    max_steps: 40,
    memory_dir: '',
    mode: 'plan',
    skills_dirs: ['/opt/skills', '/home/me/more skills'],
    python_path: '',
    ulvo_media: false,
    theme: 'light',
    ...extra,
  };
}

function makeStatus(extra: Partial<Status> = {}, config: Partial<Config> = {}): Status {
  return {
    config: makeConfig(config),
    python: { path: '/usr/bin/python3', version: 'Python 3.12.3', source: 'system' },
    py_setup: null,
    skills: { loaded: true, count: 3 },
    ulvo: { logged_in: false, pending: false, user: null },
    memory: { global: 5, workspace: 2, global_path: '/home/me/.config/x/memory/MEMORY.md' },
    running: false,
    running_sessions: [],
    stopping_sessions: [],
    queue: [],
    version: '0.2.13',
    session: 's1',
    session_project: null,
    ...extra,
  };
}

function open(status: Status = makeStatus(), props: Partial<SettingsModalProps> = {}) {
  const onClose = vi.fn();
  const onSaved = vi.fn();
  const onOpenMemory = vi.fn();
  const view = render(
    <SettingsModal status={status} onClose={onClose} onSaved={onSaved} onOpenMemory={onOpenMemory} {...props} />,
  );
  return { ...view, onClose, onSaved, onOpenMemory };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const section = (name: string) => screen.getByRole('region', { name });
const stepField = () => screen.getByLabelText('Лимит шагов на задачу') as HTMLInputElement;
const skillsArea = () => screen.getByLabelText('Каталоги скилов') as HTMLTextAreaElement;
const footError = () => document.querySelector('.modal-foot .hint.err')?.textContent ?? '';
const saveCalls = () => vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === 'save_config');
const savedConfig = () => (saveCalls().at(-1)![1] as { config: Config }).config;

async function save() {
  fireEvent.click(button('Сохранить'));
  // New skills folders are looked at before the configuration goes.
  for (let i = 0; i < 4; i++) await flush();
}

describe('SettingsModal saving', () => {
  it('refuses a new skills folder that is not there or not a full path, and leaves stored ones alone', async () => {
    const stored = makeStatus();
    answers.save_config = () => stored;
    answers.browse_folder = ({ path }) => {
      if (path === '/opt/skills' || path === '/home/me/more skills') throw `Папка не найдена: «${path as string}».`;
      if (path === '/srv/нет') throw `Папка не найдена: «${path as string}».`;
      if (path === '/srv/file.txt') throw `Это не папка: «${path as string}».`;
      if (path === '/srv/closed') throw `Нет доступа к папке «${path as string}».`;
      return { path, parent: '/srv', file: false, entries: [], more: 0, home: '/home/me' };
    };
    open(stored);
    const cases: [string, string][] = [
      ['/srv/нет', 'Каталог скилов «/srv/нет» не найден — исправьте путь или уберите строку.'],
      ['/srv/file.txt', 'Каталог скилов «/srv/file.txt» — это файл, а не папка.'],
      ['~/skills', 'Каталог скилов «~/skills» — укажите полный путь, он начинается с «/».'],
    ];
    for (const [line, refusal] of cases) {
      fireEvent.change(skillsArea(), { target: { value: `/opt/skills\n${line}` } });
      await save();
      expect(footError()).toBe(refusal);
      expect(saveCalls()).toHaveLength(0);
    }
    // A stored folder that is gone now (an unmounted drive), a folder the program may not read and
    // a folder that is there all go.
    fireEvent.change(skillsArea(), { target: { value: '/opt/skills\n/home/me/more skills\n/srv/closed\n/srv/есть' } });
    await save();
    expect(footError()).toBe('');
    expect(savedConfig().skills_dirs).toEqual(['/opt/skills', '/home/me/more skills', '/srv/closed', '/srv/есть']);
  }, 20000);

  it('sends every edit unchanged and passes untouched keys through', async () => {
    const stored = makeStatus({}, { extra_key: { keep: [1, 2] } } as unknown as Partial<Config>);
    const answered = makeStatus({ version: 'после сохранения' });
    answers.save_config = () => answered;
    answers.pick_folder = () => '/mnt/share/memory';
    const { onSaved, onClose } = open(stored);

    fireEvent.click(screen.getByRole('radio', { name: 'Тёмная' }));
    fireEvent.change(screen.getByRole('combobox', { name: 'Удаление' }), { target: { value: 'deny' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'zzz_custom' }), { target: { value: 'allow' } });
    fireEvent.change(stepField(), { target: { value: '12' } });
    fireEvent.change(screen.getByLabelText('Путь к Python'), { target: { value: '/opt/py/bin/python3' } });
    fireEvent.change(skillsArea(), { target: { value: '/a\n/b' } });
    fireEvent.click(within(section('Память')).getByRole('button', { name: 'Выбрать…' }));
    await flush();
    fireEvent.click(button('fake: провайдер'));
    fireEvent.click(button('Убрать папку /srv/a'));
    await save();

    expect(saveCalls()).toHaveLength(1);
    expect(savedConfig()).toEqual({
      ...stored.config,
      theme: 'dark',
      permissions: { delete: 'deny', python: 'ask', read: 'allow', zzz_custom: 'allow' },
      max_steps: 12,
      python_path: '/opt/py/bin/python3',
      skills_dirs: ['/a', '/b'],
      memory_dir: '/mnt/share/memory',
      active: 'openai',
      providers: {
        ...stored.config.providers,
        openai: { base_url: 'https://llm.example/v1', api_key: 'sk-1', model: 'm1', context_windows: { m1: 8192 } },
      },
      project_folders: [],
      active_project: null,
    });
    expect(onSaved).toHaveBeenCalledWith(answered);
    expect(onClose).toHaveBeenCalledTimes(1);
    // Saving keeps the previewed theme.
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('stays open to say the waiting files of a project removed while its folder was away', async () => {
    const stored = makeStatus();
    const notice = 'Проект «/home/me/Repo» отключён, а его подготовленные файлы не удалены: они ждут в панели «Файлы на проверке»';
    const answered = { ...makeStatus(), saved_notice: notice };
    answers.save_config = () => answered;
    const { onSaved, onClose } = open(stored);
    await save();
    expect(onSaved).toHaveBeenCalledWith(answered);
    expect(onClose).not.toHaveBeenCalled();
    expect(footError()).toBe(notice);
  });

  it('sends the stored configuration as it is when nothing was edited', async () => {
    const stored = makeStatus();
    answers.save_config = () => stored;
    open(stored);
    await save();
    expect(savedConfig()).toEqual(stored.config);
  });

  it.each([
    ['', 1],
    ['0', 1],
    ['-7', 1],
    ['abc', 1],
    ['1', 1],
    ['12', 12],
    ['500', 500],
  ])('step limit typed as %j is stored as %d and the field keeps the typed text', async (typed, stored) => {
    answers.save_config = () => makeStatus();
    open();
    fireEvent.change(stepField(), { target: { value: typed } });
    expect(stepField().value).toBe(typed === 'abc' ? '' : typed);
    await save();
    expect(savedConfig().max_steps).toBe(stored);
  });

  it.each([
    ['2.5', STEP_LIMIT_NOT_WHOLE],
    ['1e30', STEP_LIMIT_TOO_BIG],
    ['9007199254740993', STEP_LIMIT_TOO_BIG],
  ])('refuses a step limit of %s before calling save_config', async (typed, problem) => {
    answers.save_config = () => makeStatus();
    const { onClose } = open();
    fireEvent.change(stepField(), { target: { value: typed } });
    await save();
    expect(footError()).toBe(problem);
    expect(saveCalls()).toHaveLength(0);
    expect(onClose).not.toHaveBeenCalled();
    expect(stepField().value).toBe(typed);

    // Corrected, it saves.
    fireEvent.change(stepField(), { target: { value: '3' } });
    await save();
    expect(savedConfig().max_steps).toBe(3);
  });

  it('refuses a fractional context window from the provider form before calling save_config', async () => {
    answers.save_config = () => makeStatus();
    open();
    fireEvent.click(button('fake: дробное окно'));
    await save();
    expect(footError()).toBe(WINDOW_PROBLEM);
    expect(saveCalls()).toHaveLength(0);
  });

  it('keeps the dialog and everything typed when saving fails, and saves the same draft again', async () => {
    let fail = true;
    const answered = makeStatus();
    answers.save_config = () => {
      if (fail) throw 'Дождитесь завершения задач перед изменением подключённых папок';
      return answered;
    };
    const { onClose, onSaved } = open();
    fireEvent.change(stepField(), { target: { value: '-3' } });
    fireEvent.change(skillsArea(), { target: { value: '  /x y/z  \n\n' } });
    fireEvent.click(screen.getByRole('radio', { name: 'Система' }));
    await save();

    expect(footError()).toBe('Дождитесь завершения задач перед изменением подключённых папок');
    expect(screen.getByRole('dialog', { name: 'Настройки' })).toBeDefined();
    expect(onClose).not.toHaveBeenCalled();
    expect(onSaved).not.toHaveBeenCalled();
    expect(stepField().value).toBe('-3');
    expect(skillsArea().value).toBe('  /x y/z  \n\n');
    expect(screen.getByRole('radio', { name: 'Система' }).getAttribute('aria-checked')).toBe('true');
    expect(button('Сохранить').disabled).toBe(false);
    const first = savedConfig();

    fail = false;
    await save();
    expect(saveCalls()).toHaveLength(2);
    expect(savedConfig()).toEqual(first);
    expect(first).toMatchObject({ max_steps: 1, skills_dirs: ['/x y/z'], theme: 'system' });
    expect(onSaved).toHaveBeenCalledWith(answered);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['"Отмена"', () => fireEvent.click(button('Отмена'))],
    ['Escape', () => fireEvent.keyDown(button('Сохранить'), { key: 'Escape' })],
  ])('hands the stored status to the page when %s closed the dialog during the save', async (_name, cancel) => {
    const answered = makeStatus({ version: 'после сохранения' }, { theme: 'dark' });
    let finish: (status: Status) => void = () => {};
    answers.save_config = () => new Promise<Status>((resolve) => (finish = resolve));
    const onClose = vi.fn();
    const onSaved = vi.fn();
    // The host removes the dialog when it is closed, as the main screen does.
    function Host() {
      const [shown, setShown] = useState(true);
      const close = () => {
        onClose();
        setShown(false);
      };
      return shown ? (
        <SettingsModal status={makeStatus()} onClose={close} onSaved={onSaved} onOpenMemory={() => {}} />
      ) : null;
    }
    render(<Host />);
    fireEvent.click(screen.getByRole('radio', { name: 'Тёмная' }));
    await save();
    expect(button('Сохранить').disabled).toBe(true);

    cancel();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(onSaved).not.toHaveBeenCalled();

    await act(async () => finish(answered));
    expect(onSaved).toHaveBeenCalledWith(answered);
    // The dialog is already closed: it is not closed a second time (that could close a newer one).
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('turns the skills area into a list of trimmed, non-empty lines and keeps the text as typed', async () => {
    answers.save_config = () => makeStatus();
    open();
    expect(skillsArea().value).toBe('/opt/skills\n/home/me/more skills');
    const typed = '  /srv/skills one  \n\n   \n/home/me/s2\n';
    fireEvent.change(skillsArea(), { target: { value: typed } });
    expect(skillsArea().value).toBe(typed);
    await save();
    expect(savedConfig().skills_dirs).toEqual(['/srv/skills one', '/home/me/s2']);
  });
});

describe('SettingsModal theme', () => {
  const theme = () => document.documentElement.getAttribute('data-theme');

  it.each([
    ['Отмена', (dialog: HTMLElement) => fireEvent.click(within(dialog).getByRole('button', { name: 'Отмена' }))],
    ['Escape', (dialog: HTMLElement) => fireEvent.keyDown(dialog, { key: 'Escape' })],
    [
      'a click on the backdrop',
      (dialog: HTMLElement) => {
        const backdrop = dialog.parentElement!;
        fireEvent.mouseDown(backdrop);
        fireEvent.click(backdrop);
      },
    ],
  ])('previews at once and %s restores the stored theme', (_name, cancel) => {
    const { onClose } = open(makeStatus({}, { theme: 'light' }));
    const dark = screen.getByRole('radio', { name: 'Тёмная' });
    fireEvent.click(dark);
    expect(theme()).toBe('dark');
    expect(dark.getAttribute('aria-checked')).toBe('true');
    expect(dark.className).toBe('on');
    cancel(screen.getByRole('dialog', { name: 'Настройки' }));
    expect(theme()).toBe('light');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(saveCalls()).toHaveLength(0);
  });

  it('restores the theme of the newest snapshot, not the one the dialog opened with', () => {
    const { rerender, onClose, onSaved, onOpenMemory } = open(makeStatus({}, { theme: 'light' }));
    rerender(
      <SettingsModal
        status={makeStatus({}, { theme: 'dark' })}
        onClose={onClose}
        onSaved={onSaved}
        onOpenMemory={onOpenMemory}
      />,
    );
    fireEvent.click(screen.getByRole('radio', { name: 'Светлая' }));
    expect(theme()).toBe('light');
    fireEvent.click(button('Отмена'));
    expect(theme()).toBe('dark');
  });

  it('a drag that starts inside the dialog and ends on the backdrop does not cancel', () => {
    const { onClose } = open();
    const dialog = screen.getByRole('dialog', { name: 'Настройки' });
    fireEvent.mouseDown(stepField());
    fireEvent.click(dialog.parentElement!);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('counts an empty or unknown stored theme as the system theme, with Linux wording', () => {
    open(makeStatus({}, { theme: '' }));
    const system = screen.getByRole('radio', { name: 'Система' });
    expect(system.getAttribute('aria-checked')).toBe('true');
    expect(system.getAttribute('title')).toBe('Как в системе — переключается вместе с темой системы');
    expect(screen.getByRole('radiogroup', { name: 'Тема оформления' }).textContent).not.toContain('Windows');
    expect(section('Оформление').textContent).toContain('«Система» следует теме системы.');
  });
});

describe('SettingsModal sections', () => {
  it('shows a row for each tool of the permissions map only, with labels and notes', () => {
    open();
    const rows = [...document.querySelectorAll('.perms tr')].map((tr) => tr.querySelector('td')!.textContent);
    expect(rows).toEqual([
      'Удалениепереносит файл в корзину .kestrune/trash',
      'Pythonскрипт может делать что угодно на компьютере',
      'Чтение',
      'zzz_custom',
    ]);
    expect((screen.getByRole('combobox', { name: 'zzz_custom' }) as HTMLSelectElement).value).toBe('deny');
    expect(screen.queryByRole('combobox', { name: 'Браузер' })).toBeNull();
  });

  it.each([
    [{ source: 'bundled', path: '/data/me/kestrune/py/bin/python3' }, '/data/me/kestrune/py-install.log'],
    [{ source: 'system', path: '/usr/bin/python3' }, '~/.local/share/kestrune/py-install.log'],
    [{ source: '', path: null }, '~/.local/share/kestrune/py-install.log'],
  ])('names the real set-up log for python %j', (python, log) => {
    open(
      makeStatus({
        python: { version: 'Python 3.12.3', ...python } as Status['python'],
        py_setup: { state: 'error', message: 'архив повреждён' },
      }),
    );
    const text = section('Python').textContent!;
    expect(text).toContain(`Встроенный Python не распаковался: архив повреждён. Подробности — ${log}`);
    expect(text).not.toContain('LOCALAPPDATA');
  });

  it('describes the interpreter, or says it was not found', () => {
    const { unmount } = open();
    expect(section('Python').textContent).toContain('Сейчас: Python 3.12.3 (system) — /usr/bin/python3');
    unmount();
    open(makeStatus({ python: { path: null, version: '', source: '' } }));
    expect(section('Python').textContent).toContain('Сейчас: не найден');
  });

  it('leaves the python path alone when the file picker fails or is cancelled, and takes a picked file', async () => {
    let answer: () => unknown = () => {
      throw 'нет диалога';
    };
    answers.pick_file = () => answer();
    open();
    const field = screen.getByLabelText('Путь к Python') as HTMLInputElement;
    const choose = within(section('Python')).getByRole('button', { name: 'Выбрать…' });
    fireEvent.click(choose);
    await flush();
    answer = () => null;
    fireEvent.click(choose);
    await flush();
    expect(field.value).toBe('');
    expect(footError()).toBe('');
    answer = () => '/opt/python/bin/python3.12';
    fireEvent.click(choose);
    await flush();
    expect(field.value).toBe('/opt/python/bin/python3.12');
  });

  it.each([
    [1, 0, 'Общая память — 1 запись, этой папки — 0.'],
    [3, 21, 'Общая память — 3 записи, этой папки — 21.'],
    [11, 1, 'Общая память — 11 записей, этой папки — 1.'],
    [22, 2, 'Общая память — 22 записи, этой папки — 2.'],
  ])('names %i global entries in the right form', (global, workspace, want) => {
    open(makeStatus({ memory: { global, workspace, global_path: '/m/MEMORY.md' } } as Partial<Status>));
    expect(section('Память').textContent).toContain(want);
  });

  it('opens the memory dialog for each scope and shows the counts', () => {
    const { onOpenMemory } = open();
    const memory = section('Память');
    expect(memory.textContent).toContain('Общая память — 5 записей, этой папки — 2.');
    fireEvent.click(within(memory).getByRole('button', { name: 'Открыть общую' }));
    fireEvent.click(within(memory).getByRole('button', { name: 'Открыть память папки' }));
    expect(onOpenMemory.mock.calls).toEqual([['global'], ['workspace']]);
  });

  it.each([
    ['fails', () => Promise.reject('команда пока недоступна: update_check'), 'команда пока недоступна: update_check'],
    ['finds nothing', () => null, 'Это последняя версия.'],
    ['offers one', () => ({ version: '0.3.0', current: '0.2.13', notes: '', date: '' }), 'Доступна 0.3.0 — плашка вверху окна.'],
  ])('an update check that %s says so', async (_name, answer, text) => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    answers.update_check = async () => {
      await gate;
      return answer();
    };
    open();
    const check = button('Проверить обновления');
    fireEvent.click(check);
    await flush();
    expect(section('Обновления').textContent).toContain('Версия 0.2.13. Проверяю…');
    release();
    await waitFor(() => expect(section('Обновления').textContent).toContain(`Версия 0.2.13. ${text}`));
    expect(check.disabled).toBe(false);
  });

  it('shows a failing folder pick in the footer', async () => {
    answers.pick_folder = () => '/srv/a/';
    open();
    fireEvent.click(button('+ Добавить папку проекта'));
    await flush();
    expect(footError()).toBe('Эта папка уже добавлена.');
  });

  it('takes newer snapshots for what it shows and for the provider form, keeping the draft', async () => {
    answers.save_config = () => makeStatus();
    const { rerender, onClose, onSaved, onOpenMemory } = open();
    fireEvent.change(stepField(), { target: { value: '77' } });
    fireEvent.click(button('fake: вход'));
    expect(screen.getByTestId('provider').dataset.loggedIn).toBe('true');
    rerender(
      <SettingsModal
        status={makeStatus({ version: '0.2.14', memory: { global: 9, workspace: 1 } }, { max_steps: 5, theme: 'dark' })}
        onClose={onClose}
        onSaved={onSaved}
        onOpenMemory={onOpenMemory}
      />,
    );
    expect(section('Обновления').textContent).toContain('Версия 0.2.14.');
    expect(section('Память').textContent).toContain('Общая память — 9 записей, этой папки — 1.');
    expect(screen.getByTestId('provider').dataset.loggedIn).toBe('false');
    expect(stepField().value).toBe('77');
    await save();
    expect(savedConfig()).toMatchObject({ max_steps: 77, theme: 'light' });
  });
});

describe('SettingsModal keyboard', () => {
  it('is a modal dialog that takes the focus, keeps Tab inside and gives the focus back', () => {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const { unmount } = open();
    const dialog = screen.getByRole('dialog', { name: 'Настройки' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.activeElement).toBe(dialog);

    const save = button('Сохранить');
    save.focus();
    fireEvent.keyDown(save, { key: 'Tab' });
    const first = document.activeElement as HTMLElement;
    expect(dialog.contains(first)).toBe(true);
    expect(first).not.toBe(save);
    fireEvent.keyDown(first, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(save);

    unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it('leaves keys typed in a dialog opened above it alone', () => {
    const { onClose } = open();
    const above = document.createElement('dialog');
    const field = document.createElement('textarea');
    above.appendChild(field);
    document.body.appendChild(above);
    field.focus();
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    above.remove();
  });

  it('leaves Escape and Tab to a dialog above it even when its focus fell to the page body', () => {
    const { onClose } = open();
    const above = document.createElement('dialog');
    above.setAttribute('open', '');
    above.appendChild(document.createElement('button'));
    document.body.appendChild(above);
    (document.activeElement as HTMLElement | null)?.blur();
    expect(document.activeElement).toBe(document.body);

    fireEvent.keyDown(document.body, { key: 'Tab' });
    expect(document.activeElement).toBe(document.body);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();

    // Once the dialog above is gone, Escape cancels the settings again.
    above.remove();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('keeps the dialog when Escape only ends a text composition', () => {
    const { onClose } = open();
    const field = screen.getByLabelText('Путь к Python');
    field.focus();
    fireEvent.keyDown(field, { key: 'Escape', isComposing: true });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('moves the theme choice with the arrow keys', () => {
    open(makeStatus({}, { theme: 'light' }));
    const light = screen.getByRole('radio', { name: 'Светлая' });
    light.focus();
    fireEvent.keyDown(light, { key: 'ArrowRight' });
    const dark = screen.getByRole('radio', { name: 'Тёмная' });
    expect(dark.getAttribute('aria-checked')).toBe('true');
    expect(document.activeElement).toBe(dark);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });
});
