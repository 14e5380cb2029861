import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), appWindow: { ...real.appWindow, onEvent: vi.fn() } };
});

import { appWindow, listen } from '../../src/bridge';
import { ProviderForm } from '../../src/settings/ProviderForm';
import { UlvoAccountBox } from '../../src/settings/UlvoAccountBox';
import type { Config, Provider, Status, UlvoUser } from '../../src/status';
import { holdInvokes, type Pending } from './heldInvokes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Every command waits until the test answers it.
let calls: Pending[];
let loginListener: ((payload: unknown) => void) | null;
let windowListener: ((payload: unknown) => void) | null;

beforeEach(() => {
  loginListener = null;
  windowListener = null;
  calls = holdInvokes();
  vi.mocked(listen).mockImplementation(async (event: string, cb: (payload: never) => void) => {
    if (event !== 'ulvo_login') return () => {};
    loginListener = cb as (payload: unknown) => void;
    return () => {
      if (loginListener === cb) loginListener = null;
    };
  });
  vi.mocked(appWindow.onEvent).mockImplementation(async (cb) => {
    windowListener = cb as (payload: unknown) => void;
    return () => {
      if (windowListener === cb) windowListener = null;
    };
  });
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

async function resolveCall(call: Pending, value: unknown) {
  calls.splice(calls.indexOf(call), 1);
  await act(async () => call.resolve(value));
}

async function rejectCall(call: Pending, text: string) {
  calls.splice(calls.indexOf(call), 1);
  await act(async () => call.reject(text));
}

function provider(fields: Partial<Provider> = {}): Provider {
  return { base_url: '', api_key: '', model: '', context_windows: null, ...fields };
}

function config(active: string, providers: Record<string, Provider>, extra: Partial<Config> = {}): Config {
  return {
    workspace: '/home/me/work',
    project_folders: [],
    active_project: null,
    onboarding_complete: false,
    profile: null,
    enabled_skills: [],
    active,
    providers,
    permissions: {},
    max_steps: 50,
    memory_dir: '',
    mode: 'agent',
    skills_dirs: [],
    python_path: '',
    ulvo_media: false,
    theme: 'system',
    ...extra,
  };
}

function account(ulvo: Partial<Status['ulvo']> = {}): Status {
  return { ulvo: { logged_in: false, pending: false, user: null, ...ulvo } } as Status;
}

// The host: keeps the draft and the account status as the settings dialog and the wizard do.
let draftNow: Config;
let setHostStatus: (status: Status) => void;
const replaced: Status[] = [];

function Host(props: { draft: Config; status?: Status }) {
  const [draft, setDraft] = useState(props.draft);
  const [status, setStatus] = useState(props.status ?? account());
  draftNow = draft;
  setHostStatus = setStatus;
  return (
    <ProviderForm
      draft={draft}
      onChange={setDraft}
      status={status}
      onStatus={(next) => {
        replaced.push(next);
        setStatus(next);
      }}
    />
  );
}

async function show(draft: Config, status?: Status) {
  replaced.length = 0;
  const view = render(<Host draft={draft} status={status} />);
  await settle();
  return view;
}

const field = (label: string) => screen.queryByLabelText(label) as HTMLInputElement | HTMLSelectElement | null;
const type = (label: string, value: string) => fireEvent.change(field(label)!, { target: { value } });
const tab = (label: string) => fireEvent.click(screen.getByRole('button', { name: label }));
const listButton = () =>
  screen.getByRole('button', { name: /^(…|Загрузить список|Обновить список)$/ }) as HTMLButtonElement;
const errorLine = () => document.querySelector('.provider-form > .hint.err')?.textContent ?? null;
const windowHint = () => field('Контекстное окно модели, токены')!.nextElementSibling!.textContent;

const URL = 'https://api.example/v1';

describe('loading the model list', () => {
  it.each([
    { name: 'openai without an address', kind: 'openai', p: provider(), signedIn: false, loads: false, key: true },
    { name: 'openai with an address', kind: 'openai', p: provider({ base_url: URL }), signedIn: false, loads: true, key: true },
    { name: 'ollama with an address', kind: 'ollama', p: provider({ base_url: URL }), signedIn: false, loads: true, key: false },
    { name: 'ulvo signed out without a key', kind: 'ulvo', p: provider({ base_url: URL }), signedIn: false, loads: false, key: false },
    { name: 'ulvo with a stored key', kind: 'ulvo', p: provider({ base_url: URL, api_key: 'sk-1' }), signedIn: false, loads: true, key: true },
    { name: 'ulvo signed in', kind: 'ulvo', p: provider({ base_url: URL }), signedIn: true, loads: true, key: false },
    { name: 'ulvo signed in without an address', kind: 'ulvo', p: provider(), signedIn: true, loads: false, key: false },
  ])('$name: loads on show = $loads, key field = $key', async ({ kind, p, signedIn, loads, key }) => {
    await show(config(kind, { [kind]: p }), account({ logged_in: signedIn }));
    const requests = pending('list_models');
    expect(requests).toHaveLength(loads ? 1 : 0);
    if (loads) {
      expect(requests[0].args).toEqual({ kind, provider: p });
      expect(listButton().textContent).toBe('…');
    }
    expect(listButton().disabled).toBe(true);
    expect(field('Ключ') !== null).toBe(key);
  });

  it('loads on a kind change but not while the address or key is typed', async () => {
    await show(config('openai', { openai: provider(), ollama: provider({ base_url: 'http://localhost:11434/v1' }) }));
    type('Адрес API', URL);
    type('Ключ', 'sk-2');
    await settle();
    expect(pending('list_models')).toHaveLength(0);
    expect(listButton().disabled).toBe(false);

    fireEvent.click(listButton());
    expect(pending('list_models').map((c) => c.args)).toEqual([
      { kind: 'openai', provider: provider({ base_url: URL, api_key: 'sk-2' }) },
    ]);
    await resolveCall(pending('list_models')[0], [{ id: 'gpt-x', context_window: null }]);

    tab('Ollama (локально)');
    await settle();
    expect(draftNow.active).toBe('ollama');
    expect(pending('list_models').map((c) => c.args?.kind)).toEqual(['ollama']);
  });

  it('signing in on the platform tab hides the key field and loads once the new status arrives', async () => {
    await show(config('ulvo', { ulvo: provider({ base_url: URL }) }));
    expect(pending('list_models')).toHaveLength(0);
    expect(field('Ключ')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '…или вставить ключ API вручную' }));
    expect(document.activeElement).toBe(field('Ключ'));

    act(() => setHostStatus(account({ logged_in: true })));
    await settle();
    expect(field('Ключ')).toBeNull();
    expect(screen.queryByRole('button', { name: '…или вставить ключ API вручную' })).toBeNull();
    expect(pending('list_models')).toHaveLength(1);
  });

  it('drops an answer that arrives after a tab switch, keeping both models', async () => {
    await show(config('openai', { openai: provider({ base_url: URL }), ollama: provider({ base_url: URL, model: 'mine' }) }));
    const first = pending('list_models')[0];
    tab('Ollama (локально)');
    await settle();
    const second = pending('list_models')[1];
    expect(second.args?.kind).toBe('ollama');

    await resolveCall(first, [{ id: 'gpt-x', context_window: null }]);
    expect(draftNow.providers.openai.model).toBe('');
    expect(draftNow.providers.ollama.model).toBe('mine');
    expect(field('Модель')!.tagName).toBe('INPUT');
    expect(listButton().textContent).toBe('…'); // the newer request is still on its way

    await resolveCall(second, [{ id: 'llama', context_window: null }]);
    expect(draftNow.providers.ollama.model).toBe('mine');
    expect((field('Модель') as HTMLSelectElement).value).toBe('mine');
  });

  it('drops an answer or a failure that arrives after the key was edited', async () => {
    await show(config('openai', { openai: provider({ base_url: URL, api_key: 'old' }) }));
    type('Ключ', 'new');
    await resolveCall(pending('list_models')[0], [{ id: 'gpt-x', context_window: null }]);
    expect(draftNow.providers.openai.model).toBe('');
    expect(field('Модель')!.tagName).toBe('INPUT');
    expect(listButton().textContent).toBe('Загрузить список');
    expect(listButton().disabled).toBe(false);

    fireEvent.click(listButton());
    type('Адрес API', 'https://other.example/v1');
    await rejectCall(pending('list_models')[0], 'HTTP 401: unauthorized');
    expect(errorLine()).toBeNull();
    expect(listButton().disabled).toBe(false);
  });

  it('sets the first model on the draft as it is when the answer comes, keeping edits made meanwhile', async () => {
    await show(config('ulvo', { ulvo: provider({ base_url: URL }) }, { ulvo_media: false }), account({ logged_in: true }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Использовать для генерации media' }));
    expect(draftNow.ulvo_media).toBe(true);
    await resolveCall(pending('list_models')[0], [
      { id: 'first', context_window: 65536 },
      { id: 'second', context_window: null },
    ]);
    expect(draftNow.ulvo_media).toBe(true);
    expect(draftNow.providers.ulvo.model).toBe('first');
    const select = field('Модель') as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['first', 'second']);
    expect(listButton().textContent).toBe('Обновить список');
  });

  it('keeps a set model selectable when the list does not contain it', async () => {
    await show(config('openai', { openai: provider({ base_url: URL, model: 'custom' }) }));
    await resolveCall(pending('list_models')[0], [
      { id: 'a', context_window: null },
      { id: 'b', context_window: null },
    ]);
    const select = field('Модель') as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['custom', 'a', 'b']);
    expect(select.value).toBe('custom');
    expect(draftNow.providers.openai.model).toBe('custom');
    fireEvent.change(select, { target: { value: 'b' } });
    expect(draftNow.providers.openai.model).toBe('b');
  });

  it.each([
    ['an empty list', (c: Pending) => resolveCall(c, []), 'Провайдер вернул пустой список — введите модель вручную.'],
    ['a failure', (c: Pending) => rejectCall(c, 'сеть: connection refused'), 'сеть: connection refused'],
  ])('shows %s in the error line and leaves the model to be typed', async (_name, finish, text) => {
    await show(config('openai', { openai: provider({ base_url: URL }) }));
    await finish(pending('list_models')[0]);
    expect(errorLine()).toBe(text);
    expect(field('Модель')!.tagName).toBe('INPUT');
    expect(listButton().disabled).toBe(false);
    expect(draftNow.providers.openai.model).toBe('');

    // Choosing a tab, even the active one, clears the error and drops the list.
    tab('OpenAI-совместимый');
    expect(errorLine()).toBeNull();
  });
});

describe('context window field', () => {
  const label = 'Контекстное окно модели, токены';

  it('sets and clears only the current model entry, creating a missing map', async () => {
    await show(config('openai', { openai: provider({ model: 'm', context_windows: { other: 8192 } }) }));
    type(label, '16000.5');
    expect(draftNow.providers.openai.context_windows).toEqual({ other: 8192, m: 16000.5 });
    expect(field(label)!.value).toBe('16000.5');
    type(label, '');
    expect(draftNow.providers.openai.context_windows).toEqual({ other: 8192 });
    expect(field(label)!.value).toBe('');

    cleanup();
    await show(config('openai', { openai: provider({ model: ' m2 ', context_windows: null }) }));
    type(label, '5000');
    expect(draftNow.providers.openai).toEqual(provider({ model: ' m2 ', context_windows: { m2: 5000 } }));
  });

  it.each([
    ['an empty model', ''],
    ['a model of blanks', '   '],
  ])('is disabled for %s', async (_name, model) => {
    await show(config('openai', { openai: provider({ model }) }));
    expect(field(label)!.disabled).toBe(true);
  });

  it('tells the window the API reports, grouped with no-break spaces', async () => {
    await show(config('openai', { openai: provider({ base_url: URL, model: 'big' }) }));
    expect(windowHint()).toBe(
      'Пустое поле берёт размер из API. Если сервер его не сообщает, Kestrune использует 32 768 токенов.',
    );
    await resolveCall(pending('list_models')[0], [
      { id: 'small', context_window: 8192 },
      { id: 'big', context_window: 1048576 },
    ]);
    expect(windowHint()).toBe('Авто по данным API — 1\u00a0048\u00a0576 токенов. Пустое поле использует этот лимит.');
  });
});

describe('platform account box', () => {
  function box(ulvo: Partial<Status['ulvo']>, onStatus: (s: Status) => void = () => {}) {
    return render(<UlvoAccountBox status={account(ulvo)} onStatus={onStatus} />);
  }
  const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;

  it.each<{ user: Partial<UlvoUser> | null; title: string; line: string | null }>([
    { user: { name: 'Аня', email: 'a@b.ru', plan: 'pro', balance_rub: 0 }, title: 'Вы вошли: Аня', line: 'a@b.ru · тариф pro · баланс 0.00 ₽' },
    { user: { email: 'a@b.ru', balance_rub: 1234.5 }, title: 'Вы вошли', line: 'a@b.ru · баланс 1234.50 ₽' },
    { user: { name: 'Аня', plan: 'free' }, title: 'Вы вошли: Аня', line: 'тариф free' },
    { user: null, title: 'Вы вошли', line: null },
  ])('signed in as $user shows "$title" and "$line"', ({ user, title, line }) => {
    box({ logged_in: true, user: user as UlvoUser | null });
    const root = document.querySelector('.ulvo.on')!;
    expect(root.firstElementChild!.textContent).toBe(title);
    const small = root.querySelector('.small');
    expect(small?.textContent ?? null).toBe(line);
    expect(button('Кабинет ↗')!.title).toBe('Тариф, баланс, расход и история запросов на kestrune.ru');
  });

  it('offers the waiting and signed-out actions, each calling its command', async () => {
    const { unmount } = box({ pending: true });
    expect(document.querySelector('.ulvo:not(.on) .pulse')?.textContent).toBe('Ожидаем подтверждения…');
    fireEvent.click(button('Открыть ссылку снова')!);
    fireEvent.click(button('Отмена')!);
    expect(calls.map((c) => c.cmd)).toEqual(['ulvo_login_reopen', 'ulvo_login_cancel']);
    await rejectCall(calls[0], 'сбой');
    expect(document.querySelector('.hint.err')).toBeNull();
    unmount();

    calls.length = 0;
    box({ logged_in: true, user: { name: 'Аня' } });
    fireEvent.click(button('Кабинет ↗')!);
    fireEvent.click(button('Выйти')!);
    expect(calls.map((c) => c.cmd)).toEqual(['ulvo_cabinet', 'ulvo_logout']);
  });

  it('shows a failed sign-in in the signed-out box and does not stay busy', async () => {
    const onStatus = vi.fn();
    box({}, onStatus);
    const signIn = button('Войти через kestrune.ru')!;
    fireEvent.click(signIn);
    expect(signIn.disabled).toBe(true);
    await rejectCall(pending('ulvo_login')[0], 'команда пока недоступна: ulvo_login');
    expect(document.querySelector('.ulvo .hint.err')?.textContent).toBe('команда пока недоступна: ulvo_login');
    expect(signIn.disabled).toBe(false);
    expect(pending('get_status')).toHaveLength(0);
    expect(onStatus).not.toHaveBeenCalled();

    // A new attempt clears the old text and hands the fresh status to the host.
    fireEvent.click(signIn);
    expect(document.querySelector('.ulvo .hint.err')).toBeNull();
    await resolveCall(pending('ulvo_login')[0], null);
    const next = account({ pending: true });
    await resolveCall(pending('get_status')[0], next);
    expect(onStatus).toHaveBeenCalledWith(next);
  });

  it.each([
    ['denied', 'Вход отменён на сайте', 'Вход отменён на сайте'],
    ['expired', 'Ссылка устарела — начните вход заново', 'Ссылка устарела — начните вход заново'],
    ['error', 'сеть: timeout', 'сеть: timeout'],
    ['cancelled', '', null],
    ['ok', '', null],
  ])('after a "%s" sign-in event with the message %j the error line shows %j', async (state, message, shown) => {
    box({});
    await settle();
    await act(async () => loginListener!({ state: 'error', message: 'прежняя ошибка' }));
    expect(document.querySelector('.hint.err')?.textContent).toBe('прежняя ошибка');
    await act(async () => loginListener!({ state, message }));
    expect(document.querySelector('.hint.err')?.textContent ?? null).toBe(shown);
  });

  it('pokes the sign-in whenever the window gains focus, and stops listening when removed', async () => {
    await show(config('ulvo', { ulvo: provider() }), account({ pending: true }));
    await act(async () => windowListener!({ type: 'focus', focused: false }));
    await act(async () => windowListener!({ type: 'drop', paths: [] }));
    expect(pending('ulvo_login_poke')).toHaveLength(0);
    await act(async () => windowListener!({ type: 'focus', focused: true }));
    expect(pending('ulvo_login_poke')).toHaveLength(1);
    await rejectCall(pending('ulvo_login_poke')[0], 'команда пока недоступна: ulvo_login_poke');
    expect(document.querySelector('.hint.err')).toBeNull();

    tab('OpenAI-совместимый');
    await settle();
    expect(document.querySelector('.ulvo')).toBeNull();
    expect(windowListener).toBeNull();
    expect(loginListener).toBeNull();
  });

  it('hands the status answered by sign-out to the host', async () => {
    await show(config('ulvo', { ulvo: provider({ base_url: URL }) }), account({ logged_in: true }));
    fireEvent.click(screen.getByRole('button', { name: 'Выйти' }));
    const out = account({ logged_in: false });
    await resolveCall(pending('ulvo_logout')[0], out);
    expect(replaced).toEqual([out]);
    expect(screen.getByRole('button', { name: 'Войти через kestrune.ru' })).toBeDefined();
  });
});
