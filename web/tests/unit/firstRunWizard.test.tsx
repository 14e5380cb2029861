import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), appWindow: { ...real.appWindow, onEvent: vi.fn() } };
});

// The folders form has tests of its own; here it stands in as a form that edits the draft the way
// the real one does after a folder was picked, and reports into the host's error line.
vi.mock('../../src/settings/FoldersForm', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/settings/FoldersForm')>()),
  FoldersForm: (props: {
    draft: { workspace: string | null; project_folders: { id: string; path: string }[] };
    onChange: (draft: unknown) => void;
    onError: (text: string) => void;
  }) => (
    <div className="folders-form">
      <span data-testid="workspace">{props.draft.workspace ?? ''}</span>
      <button type="button" onClick={() => props.onChange({ ...props.draft, workspace: '/home/me/kestrune' })}>
        pick workspace
      </button>
      <button type="button" onClick={() => props.onChange({ ...props.draft, workspace: '/home/me/other' })}>
        pick other workspace
      </button>
      <button
        type="button"
        onClick={() =>
          props.onChange({
            ...props.draft,
            project_folders: [...(props.draft.project_folders ?? []), { id: 'p-0123', path: '/home/me/Клиент А' }],
          })
        }
      >
        add project
      </button>
      <button type="button" onClick={() => props.onError('Эта папка уже добавлена.')}>
        refuse
      </button>
    </div>
  ),
}));

import { appWindow, listen } from '../../src/bridge';
import { FirstRunWizard } from '../../src/screens/FirstRunWizard';
import { WINDOW_PROBLEM } from '../../src/settings/draftCheck';
import type { Config, Status } from '../../src/status';
import { holdInvokes, type Pending } from './heldInvokes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Pending[];

beforeEach(() => {
  calls = holdInvokes();
  vi.mocked(listen).mockImplementation(async () => () => {});
  vi.mocked(appWindow.onEvent).mockImplementation(async () => () => {});
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

function pending(cmd: string): Pending[] {
  return calls.filter((c) => c.cmd === cmd);
}

async function settle() {
  await act(async () => {
    await Promise.resolve();
  });
}

async function finish(call: Pending, outcome: { value: unknown } | { error: string }) {
  calls.splice(calls.indexOf(call), 1);
  await act(async () => ('error' in outcome ? call.reject(outcome.error) : call.resolve(outcome.value)));
}

// A stored configuration as a first start has it: keys that neither step edits must pass through.
function storedConfig(extra: Partial<Config> = {}): Config {
  return {
    workspace: '',
    project_folders: [],
    active_project: null,
    onboarding_complete: false,
    profile: null,
    enabled_skills: ['xlsx'],
    active: 'openai',
    providers: {
      openai: { base_url: '', api_key: '', model: '', context_windows: null },
      ulvo: { base_url: 'https://api.example/v1', api_key: '', model: 'keep-me', context_windows: null },
    },
    permissions: { delete: 'ask', read: 'allow' },
    max_steps: 50,
    memory_dir: '',
    mode: 'plan',
    skills_dirs: [],
    python_path: '',
    ulvo_media: false,
    theme: 'dark',
    ...extra,
  };
}

function snapshot(config: Partial<Config>, ulvo: Partial<Status['ulvo']> = {}): Status {
  return {
    config,
    ulvo: { logged_in: false, pending: false, user: null, ...ulvo },
  } as Status;
}

// Answers the question the folder step asks about the folder just picked.
async function answerCheck(path: string, problem: string | null) {
  const [check] = pending('workspace_check');
  expect(check?.args).toEqual({ path });
  await finish(check!, { value: problem });
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const currentStep = () => document.querySelector('.steps .on')?.textContent;
const errorLine = () => document.querySelector('.onb-card > .hint.err')?.textContent ?? null;
const typeModel = (value: string) => fireEvent.change(screen.getByLabelText('Модель'), { target: { value } });

async function show(status: Status) {
  const onDone = vi.fn();
  const view = render(<FirstRunWizard status={status} onDone={onDone} />);
  await settle();
  return { ...view, onDone };
}

describe('first-run wizard', () => {
  it.each([
    ['no workspace', null, '1. Папка'],
    ['an empty workspace', '', '1. Папка'],
    ['a stored workspace', '/home/me/kestrune', '2. Модель'],
  ])('starts with %s at step %s', async (_name, workspace, step) => {
    await show(snapshot(storedConfig({ workspace })));
    expect(currentStep()).toBe(step);
  });

  // A stored folder that cannot serve is asked for again: the wizard opens at it, says why above it
  // while the draft still names it, and stores whatever the user then chooses.
  it('asks again for a stored folder that cannot serve, saying why until another is picked', async () => {
    const reason = 'Служебная папка «/home/me/old/.kestrune» — символическая ссылка…';
    const status = { ...snapshot(storedConfig({ workspace: '/home/me/old' })), workspace_missing: true, workspace_problem: reason };
    const { onDone } = await show(status as Status);
    expect(currentStep()).toBe('1. Папка');
    const notice = () => document.querySelector('.workspace-refused');
    expect(notice()!.textContent).toBe(`Рабочая папка недоступна${reason}`);
    fireEvent.click(button('pick workspace'));
    expect(notice()).toBeNull();
    await answerCheck('/home/me/kestrune', null);
    fireEvent.click(button('Дальше'));
    typeModel('gpt');
    fireEvent.click(button('Начать работу'));
    await settle();
    const save = pending('save_config')[0]!;
    expect((save.args as { config: Config }).config.workspace).toBe('/home/me/kestrune');
    const saved = snapshot(storedConfig({ workspace: '/home/me/kestrune' }));
    await finish(save, { value: saved });
    expect(onDone).toHaveBeenCalledWith(saved);
  });

  it('opened by the user, starts at the folder with the refusal met elsewhere and can be left', async () => {
    const onDone = vi.fn();
    const onCancel = vi.fn();
    render(
      <FirstRunWizard
        status={snapshot(storedConfig({ workspace: '/home/me/old' }))}
        reason="Неизвестный навык."
        onDone={onDone}
        onCancel={onCancel}
      />,
    );
    await settle();
    expect(currentStep()).toBe('1. Папка');
    expect(document.querySelector('.workspace-refused')!.textContent).toBe('Выберите другую рабочую папкуНеизвестный навык.');
    fireEvent.click(button('Вернуться без изменений'));
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(pending('save_config')).toEqual([]);
  });

  it('says that the stored settings were not read, and where the old file is kept', async () => {
    const said =
      'Файл настроек «/cfg/config.json» не удалось прочитать: на его месте лежит папка. Программа открылась с ' +
      'настройками по умолчанию.';
    await show({ ...snapshot(storedConfig()), config_problem: said });
    const notice = screen.getAllByRole('alert').find((a) => a.textContent?.includes(said));
    expect(notice?.querySelector('b')?.textContent).toBe('Прежние настройки не прочитаны');
    cleanup();
    await show({ ...snapshot(storedConfig()), config_problem: null });
    expect(screen.queryByText('Прежние настройки не прочитаны')).toBeNull();
  });

  it('survives a snapshot without a configuration', async () => {
    await show({} as Status);
    expect(currentStep()).toBe('1. Папка');
    expect(button('Дальше').disabled).toBe(true);
  });

  it('goes on only with a workspace, keeping an error of step 1 until something replaces it', async () => {
    await show(snapshot(storedConfig()));
    expect(button('Дальше').disabled).toBe(true);
    fireEvent.click(button('refuse'));
    fireEvent.click(button('pick workspace'));
    await answerCheck('/home/me/kestrune', null);
    expect(button('Дальше').disabled).toBe(false);
    fireEvent.click(button('Дальше'));
    expect(currentStep()).toBe('2. Модель');
    expect(errorLine()).toBe('Эта папка уже добавлена.');

    fireEvent.click(button('Назад'));
    expect(currentStep()).toBe('1. Папка');
    expect(screen.getByTestId('workspace').textContent).toBe('/home/me/kestrune');
  });

  // A picked folder whose .kestrune cannot be used is said at the folder step at once, and the step
  // goes on only with a folder that serves; the stored folder is not asked about again.
  it('says at once that a picked folder cannot serve, and goes on only with one that can', async () => {
    const problem =
      'Служебная папка «/home/me/kestrune/.kestrune» — символическая ссылка, а программа хранит сессии, память и навыки только в обычной папке. Выберите другую рабочую папку или замените ссылку .kestrune обычной папкой.';
    await show(snapshot(storedConfig()));
    const notice = () => document.querySelector('.folder-check');
    fireEvent.click(button('pick workspace'));
    // Not on before the answer.
    expect(button('Дальше').disabled).toBe(true);
    await answerCheck('/home/me/kestrune', problem);
    expect(notice()!.textContent).toBe(`Выберите другую рабочую папку${problem}`);
    expect(notice()!.getAttribute('role')).toBe('alert');
    expect(button('Дальше').disabled).toBe(true);
    fireEvent.click(button('Дальше'));
    expect(currentStep()).toBe('1. Папка');

    fireEvent.click(button('pick other workspace'));
    expect(notice()).toBeNull();
    await answerCheck('/home/me/other', null);
    expect(notice()).toBeNull();
    fireEvent.click(button('Дальше'));
    expect(currentStep()).toBe('2. Модель');

    // A question that fails is said, and the save checks the folder anyway.
    fireEvent.click(button('Назад'));
    fireEvent.click(button('pick workspace'));
    const [check] = pending('workspace_check');
    await finish(check!, { error: 'internal fault' });
    expect(notice()!.textContent).toBe('internal fault');
    expect(button('Дальше').disabled).toBe(false);
  });

  it('a stored workspace without a model still leads back to step 1', async () => {
    await show(snapshot(storedConfig({ workspace: '/w' })));
    fireEvent.click(button('Назад'));
    expect(currentStep()).toBe('1. Папка');
    expect(button('Дальше').disabled).toBe(false);
  });

  it.each([
    ['an empty model', { active: 'openai' }, ''],
    ['a model of blanks', { active: 'openai' }, '   '],
    ['a missing provider', { active: 'ollama' }, null],
  ])('"Начать работу" is disabled with %s', async (_name, extra, model) => {
    const config = storedConfig({ workspace: '/w', ...extra });
    if (model !== null) config.providers.openai.model = model;
    await show(snapshot(config));
    expect(button('Начать работу').disabled).toBe(true);
    fireEvent.click(button('Начать работу'));
    expect(pending('save_config')).toHaveLength(0);
    typeModel('qwen-coder');
    expect(button('Начать работу').disabled).toBe(false);
  });

  it('stores the whole draft, with the project folders of step 1, and hands the answer on', async () => {
    const stored = storedConfig();
    const { onDone } = await show(snapshot(stored));
    fireEvent.click(button('pick workspace'));
    fireEvent.click(button('add project'));
    await answerCheck('/home/me/kestrune', null);
    fireEvent.click(button('Дальше'));
    typeModel('qwen-coder');
    fireEvent.click(button('Начать работу'));
    expect(button('Начать работу').disabled).toBe(true);

    const save = pending('save_config');
    expect(save).toHaveLength(1);
    expect(save[0].args).toEqual({
      config: {
        ...stored,
        workspace: '/home/me/kestrune',
        project_folders: [{ id: 'p-0123', path: '/home/me/Клиент А' }],
        providers: { ...stored.providers, openai: { ...stored.providers.openai, model: 'qwen-coder' } },
      },
    });
    const answered = snapshot({ ...stored, workspace: '/home/me/kestrune' });
    await finish(save[0], { value: answered });
    expect(onDone).toHaveBeenCalledWith(answered);
  });

  it('keeps the draft and shows the text when saving fails, and saves it again', async () => {
    const { onDone } = await show(snapshot(storedConfig({ workspace: '/gone' })));
    typeModel('m1');
    fireEvent.click(button('Начать работу'));
    const first = pending('save_config')[0];
    await finish(first, { error: 'Рабочая папка Kestrune не выбрана или недоступна' });
    expect(errorLine()).toBe('Рабочая папка Kestrune не выбрана или недоступна');
    expect(onDone).not.toHaveBeenCalled();
    expect((screen.getByLabelText('Модель') as HTMLInputElement).value).toBe('m1');
    expect(button('Начать работу').disabled).toBe(false);

    fireEvent.click(button('Начать работу'));
    expect(errorLine()).toBeNull();
    expect(pending('save_config')[0].args).toEqual(first.args);
  });

  it('refuses a draft the back-end could not read before calling save_config', async () => {
    await show(snapshot(storedConfig({ workspace: '/w' })));
    typeModel('m1');
    fireEvent.change(screen.getByLabelText('Контекстное окно модели, токены'), { target: { value: '100' } });
    fireEvent.click(button('Начать работу'));
    expect(errorLine()).toBe(WINDOW_PROBLEM);
    expect(pending('save_config')).toHaveLength(0);

    fireEvent.change(screen.getByLabelText('Контекстное окно модели, токены'), { target: { value: '' } });
    fireEvent.click(button('Начать работу'));
    expect(pending('save_config')).toHaveLength(1);
  });

  it('takes the account from newer snapshots but keeps its own draft', async () => {
    const { rerender, onDone } = await show(snapshot(storedConfig({ workspace: '/w', active: 'ulvo' })));
    expect(screen.getByRole('button', { name: 'Войти через kestrune.ru' })).toBeDefined();
    fireEvent.click(button('OpenAI-совместимый'));
    typeModel('typed');
    fireEvent.click(button('ULVO'));

    rerender(
      <FirstRunWizard
        status={snapshot(storedConfig({ workspace: '/other', active: 'ulvo' }), { logged_in: true, user: { name: 'Аня' } })}
        onDone={onDone}
      />,
    );
    await settle();
    expect(document.querySelector('.ulvo.on')?.textContent).toContain('Вы вошли: Аня');
    expect(currentStep()).toBe('2. Модель');

    fireEvent.click(button('Начать работу'));
    const saved = pending('save_config')[0].args!.config as Config;
    expect(saved.workspace).toBe('/w');
    expect(saved.active).toBe('ulvo');
    expect(saved.providers.openai.model).toBe('typed');
    expect(saved.providers.ulvo.model).toBe('keep-me');
  });
});
