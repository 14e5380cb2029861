import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  // The wizard's platform account box listens to window focus: keep it off the real event stream.
  return { ...real, invoke: vi.fn(), listen: vi.fn(), appWindow: { ...real.appWindow, onEvent: vi.fn(async () => () => {}) } };
});

import { App } from '../../src/App';
import { invoke, listen } from '../../src/bridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Deferred {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

// The back-end as the page sees it through the bridge: get_status answers are handed out by the
// test, the "status" listener can be fed, every other command fails as an unbuilt one does.
let statusAnswers: Deferred[];
let statusListener: ((payload: unknown) => void) | null;
let root: Root | null;
let container: HTMLElement;

beforeEach(() => {
  statusAnswers = [];
  statusListener = null;
  vi.mocked(invoke).mockImplementation((cmd: string) => {
    if (cmd === 'get_status') {
      return new Promise((resolve, reject) => statusAnswers.push({ resolve, reject }));
    }
    return Promise.reject(`команда пока недоступна: ${cmd}`);
  });
  vi.mocked(listen).mockImplementation(async (event: string, cb: (payload: never) => void) => {
    if (event === 'status') statusListener = cb as (payload: unknown) => void;
    return () => {
      if (event === 'status') statusListener = null;
    };
  });
  container = document.createElement('div');
  document.body.appendChild(container);
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container.remove();
  vi.useRealTimers();
  vi.clearAllMocks();
  document.documentElement.removeAttribute('data-theme');
});

async function flush() {
  await act(async () => {
    await Promise.resolve();
  });
}

async function start() {
  root = createRoot(container);
  act(() => root!.render(<App />));
  await flush();
}

async function answerStatus(status: unknown) {
  await act(async () => statusAnswers.shift()!.resolve(status));
}

async function emitStatus(status: unknown) {
  await act(async () => statusListener!(status));
}

function status(config: Record<string, unknown>, extra: Record<string, unknown> = {}) {
  return {
    config: {
      workspace: '/home/me/work',
      active: 'ulvo',
      providers: { ulvo: { base_url: '', api_key: '', model: 'qwen', context_windows: null } },
      onboarding_complete: true,
      theme: 'system',
      ...config,
    },
    py_setup: null,
    skills: { loaded: true, count: 3 },
    running_sessions: [],
    ...extra,
  };
}

const heading = () => container.querySelector('h1')?.textContent ?? container.querySelector('.brand')?.textContent;
const button = (text: string) =>
  [...container.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

describe('App', () => {
  it('shows nothing until the first status arrives', async () => {
    await start();
    expect(container.innerHTML).toBe('');
    await answerStatus(status({ workspace: null }));
    expect(heading()).toBe('Kestrune');
    expect(container.querySelector('.steps .on')?.textContent).toBe('1. Папка');
  });

  it('keeps the start failure for good, whatever status arrives later', async () => {
    await start();
    await act(async () => statusAnswers.shift()!.reject('нет связи с ядром'));
    expect(container.innerHTML).toBe('<div class="fatal">Ошибка запуска: нет связи с ядром</div>');
    await emitStatus(status({}));
    expect(container.querySelectorAll('.fatal')).toHaveLength(1);
    expect(container.querySelector('.ws')).toBeNull();
  });

  it('lets the start answer overwrite a status event that came before it', async () => {
    await start();
    await emitStatus(status({}));
    expect(container.querySelector('.ws')).not.toBeNull();
    await answerStatus(status({ providers: { ulvo: { model: '' } } }));
    expect(container.querySelector('.steps .on')?.textContent).toBe('2. Модель');
  });

  it('follows every status event after the start answer', async () => {
    await start();
    await answerStatus(status({ onboarding_complete: false }));
    expect(heading()).toBe('Давайте познакомимся');
    await emitStatus(status({}, { skills: { loaded: false, count: 0 } }));
    expect(button('Скилы: загрузка…')).toBeDefined();
    await emitStatus(status({}, { skills: { loaded: true, count: 12 } }));
    expect(button('Скилы: 12')).toBeDefined();
  });

  it('survives a snapshot with empty and missing fields', async () => {
    await start();
    await answerStatus({ config: { workspace: '/w', active: 'ulvo', providers: { ulvo: { model: 'm' } }, onboarding_complete: true }, py_setup: null, skills: null });
    expect(button('Скилы: загрузка…')).toBeDefined();
    await emitStatus({});
    expect(heading()).toBe('Kestrune');
    await emitStatus(null);
    expect(heading()).toBe('Kestrune');
  });

  it('offers a way back only when the skills set-up was opened from the main screen', async () => {
    await start();
    await answerStatus(status({ onboarding_complete: false }));
    expect(button('Вернуться без изменений')).toBeUndefined();

    await emitStatus(status({}));
    await act(async () => button('Скилы: 3')!.click());
    expect(heading()).toBe('Давайте познакомимся');
    await act(async () => button('Вернуться без изменений')!.click());
    expect(container.querySelector('.ws')).not.toBeNull();
  });

  it('shows the catalog request failure unchanged in the set-up error line', async () => {
    await start();
    await answerStatus(status({ onboarding_complete: false }));
    await flush();
    expect(container.querySelector('.hint.err')?.textContent).toBe('команда пока недоступна: onboarding_catalog');
  });

  it('applies the configured theme on the first status and on each change', async () => {
    window.matchMedia = vi.fn(() => ({ matches: true, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);
    await start();
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    await answerStatus(status({ theme: 'light' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    await emitStatus(status({ theme: 'system' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    await emitStatus(status({ theme: undefined }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('polls the status every two seconds while a session runs, one request at a time', async () => {
    vi.useFakeTimers();
    await start();
    await answerStatus(status({}, { running_sessions: ['s1'] }));
    const polls = () => vi.mocked(invoke).mock.calls.filter(([cmd]) => cmd === 'get_status').length;
    // The start answer, then the one asked once the event stream is subscribed.
    expect(polls()).toBe(2);
    await answerStatus(status({}, { running_sessions: ['s1'] }));

    await act(async () => vi.advanceTimersByTime(2000));
    expect(polls()).toBe(3);
    await act(async () => vi.advanceTimersByTime(6000));
    expect(polls()).toBe(3); // the previous refresh has not answered yet

    await answerStatus(status({}, { running_sessions: ['s1'] }));
    await act(async () => vi.advanceTimersByTime(2000));
    expect(polls()).toBe(4);

    await act(async () => statusAnswers.shift()!.reject('сбой'));
    expect(container.querySelector('.ws')).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(polls()).toBe(5);

    await answerStatus(status({}, { running_sessions: [] }));
    await act(async () => vi.advanceTimersByTime(10000));
    expect(polls()).toBe(5);
  });

  it('keeps the newest skills count when a save answer built earlier arrives after the event', async () => {
    // The save's answer was built before the new workspace's skills were counted; the event of the
    // finished count overtakes it on the way.
    let saved: Deferred | null = null;
    vi.mocked(invoke).mockImplementation((cmd: string) => {
      if (cmd === 'get_status') return new Promise((resolve, reject) => statusAnswers.push({ resolve, reject }));
      if (cmd === 'pick_folder') return Promise.resolve('/home/me/other');
      if (cmd === 'browse_folder') return Promise.resolve({ path: '/home/me', parent: '/home', file: false, entries: [], more: 0, home: '/home/me' });
      if (cmd === 'save_config') return new Promise((resolve, reject) => (saved = { resolve, reject }));
      return Promise.reject(`команда пока недоступна: ${cmd}`);
    });
    await start();
    await answerStatus(status({}, { seq: 1 }));
    expect(button('Скилы: 3')).toBeDefined();

    await act(async () => (container.querySelector('button[aria-label="Настройки"]') as HTMLButtonElement).click());
    const workspaceRow = document.querySelector('input[aria-label="Рабочая папка Kestrune"]')!.parentElement!;
    await act(async () => (workspaceRow.querySelector('button') as HTMLButtonElement).click());
    for (let i = 0; i < 4; i++) await flush();
    expect((document.querySelector('input[aria-label="Рабочая папка Kestrune"]') as HTMLInputElement).value).toBe('/home/me/other');
    await act(async () => button('Сохранить')!.click());
    for (let i = 0; i < 4; i++) await flush();
    expect(saved).not.toBeNull();

    await emitStatus(status({ workspace: '/home/me/other' }, { seq: 3, skills: { loaded: true, count: 7 } }));
    expect(button('Скилы: 7')).toBeDefined();
    await act(async () => saved!.resolve(status({ workspace: '/home/me/other' }, { seq: 2 })));
    for (let i = 0; i < 4; i++) await flush();
    expect(document.querySelector('.modal-bg')).toBeNull();
    expect(button('Скилы: 7')).toBeDefined();
    expect(button('Скилы: 3')).toBeUndefined();

    // An older event is dropped as well; the next newer one is taken.
    await emitStatus(status({ workspace: '/home/me/other' }, { seq: 2, skills: { loaded: true, count: 1 } }));
    expect(button('Скилы: 7')).toBeDefined();
    await emitStatus(status({ workspace: '/home/me/other' }, { seq: 4, skills: { loaded: true, count: 8 } }));
    expect(button('Скилы: 8')).toBeDefined();
  });
});

describe('settings that could not be read', () => {
  // Given back in a terminal, they are read again by the next status: the page asks for one when the
  // user comes back to it, and only while the settings are not read.
  it('asks for a fresh status when the window gets the focus back, until the settings read', async () => {
    await start();
    const unread =
      'Файл настроек «/c/config.json» не удалось прочитать: нет прав на его чтение. Программа открылась с ' +
      'настройками по умолчанию.';
    await answerStatus(status({ workspace: null }, { config_problem: unread }));
    expect(container.textContent).toContain('Прежние настройки не прочитаны');
    const asked = statusAnswers.length;
    await act(async () => window.dispatchEvent(new Event('focus')));
    expect(statusAnswers).toHaveLength(asked + 1);
    // Read, and still on the first-run screen (no other screen's own refreshing in the way).
    await act(async () => statusAnswers.pop()!.resolve(status({ workspace: null }, { config_problem: null })));
    expect(container.textContent).not.toContain('Прежние настройки не прочитаны');
    const after = statusAnswers.length;
    await act(async () => window.dispatchEvent(new Event('focus')));
    expect(statusAnswers).toHaveLength(after);
  });
});

describe('a workspace that cannot serve before the set-up was finished', () => {
  const reason =
    'Служебная папка «/home/me/work/.kestrune» — символическая ссылка, а программа хранит сессии, память и навыки ' +
    'только в обычной папке. Выберите другую рабочую папку или замените ссылку .kestrune обычной папкой.';
  const card = (id: string) => ({
    id,
    label: id,
    description: '',
    group: 'Базовые',
    source: 'Kestrune',
    bundled: true,
    installed: false,
    package: null,
  });
  const field = (label: string) =>
    [...container.querySelectorAll('label')].find((l) => l.querySelector('span')?.textContent === label)!
      .querySelector('input, textarea, select') as HTMLInputElement;
  const type = (input: HTMLInputElement, value: string) =>
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const click = (text: string) => act(async () => button(text)!.click());
  // The heading drawn: a set-up kept aside while the folder is chosen is in the page, hidden.
  const shownHeading = () =>
    [...container.querySelectorAll('h1')].find((h) => (h.closest('.onb') as HTMLElement).style.display !== 'none')
      ?.textContent;

  it('brings the wizard back at the folder, with the reason above it, even after a reload', async () => {
    await start();
    await answerStatus(status({ onboarding_complete: false }, { workspace_missing: true, workspace_problem: reason }));
    expect(heading()).toBe('Kestrune');
    expect(container.querySelector('.steps .on')?.textContent).toBe('1. Папка');
    const notice = container.querySelector('.workspace-refused')!;
    expect(notice.getAttribute('role')).toBe('alert');
    expect(notice.querySelector('b')!.textContent).toBe('Рабочая папка недоступна');
    expect(notice.querySelector('span')!.textContent).toBe(reason);
    // Nothing to go back to: the set-up could not be stored in that folder.
    expect(button('Вернуться без изменений')).toBeUndefined();
    expect(button('Дальше')!.disabled).toBe(false);
  });

  it('says a folder that is gone in the page own words', async () => {
    await start();
    await answerStatus(status({ onboarding_complete: false }, { workspace_missing: true, workspace_problem: null }));
    const notice = container.querySelector('.workspace-refused')!;
    expect(notice.querySelector('b')!.textContent).toBe('Рабочая папка не найдена');
    expect(notice.textContent).toContain('Папки /home/me/work больше нет');
  });

  it('leads from a failed set-up to the folder choice and back, keeping what the user entered', async () => {
    const failure = 'Служебная папка .kestrune: «/home/me/work/.kestrune/skills» — символическая ссылка.';
    const asked: string[] = [];
    let saved: Record<string, unknown> | null = null;
    vi.mocked(invoke).mockImplementation((cmd: string, args?: unknown) => {
      asked.push(cmd);
      if (cmd === 'get_status') return new Promise((resolve, reject) => statusAnswers.push({ resolve, reject }));
      if (cmd === 'onboarding_catalog') return Promise.resolve({ skills: [card('xlsx'), card('pdf')], message: '' });
      if (cmd === 'onboarding_finish') return Promise.reject(failure);
      if (cmd === 'save_config') {
        saved = (args as { config: Record<string, unknown> }).config;
        return Promise.resolve(status({ ...saved, workspace: '/home/me/other', onboarding_complete: false }));
      }
      return Promise.reject(`команда пока недоступна: ${cmd}`);
    });
    await start();
    await answerStatus(status({ onboarding_complete: false }));
    expect(shownHeading()).toBe('Давайте познакомимся');
    await type(field('Как к вам обращаться?'), 'Аня');
    await click('Выбрать навыки вручную');
    await flush();
    await act(async () =>
      [...container.querySelectorAll('button')].find((b) => b.textContent?.startsWith('Сохранить навыки'))!.click(),
    );
    await flush();
    expect(container.querySelector('.hint.err[role="alert"]')!.textContent).toBe(failure);

    // The way out: the folder step of the wizard, with the failure above it.
    await click('Выбрать другую папку');
    expect(shownHeading()).toBe('Kestrune');
    expect(container.querySelector('.steps .on')?.textContent).toBe('1. Папка');
    expect(container.querySelector('.workspace-refused b')!.textContent).toBe('Выберите другую рабочую папку');
    expect(container.querySelector('.workspace-refused span')!.textContent).toBe(failure);
    // Back unchanged: the set-up as the user left it.
    await click('Вернуться без изменений');
    expect(shownHeading()).toBe('Выберите навыки под вашу работу');
    expect(container.querySelector('.hint.err[role="alert"]')!.textContent).toBe(failure);

    // Another folder stored through the wizard: the set-up again, in it, with the name kept.
    await click('Выбрать другую папку');
    await click('Дальше');
    await click('Начать работу');
    await flush();
    expect(saved).not.toBeNull();
    expect(shownHeading()).toBe('Выберите навыки под вашу работу');
    expect(container.querySelector('.hint.err')).toBeNull();
    expect(asked.filter((c) => c === 'onboarding_catalog').length).toBeGreaterThanOrEqual(2);
    await click('Назад');
    expect(field('Как к вам обращаться?').value).toBe('Аня');
  });
});
