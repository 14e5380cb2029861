import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn() };
});

import { listen } from '../../src/bridge';
import { NOT_RUNNING_TEXT, setReached, unreachableText } from '../../src/connection';
import { UpdateBanner, progressText } from '../../src/main-screen/UpdateBanner';
import { ProgramGone } from '../../src/ProgramGone';
import { holdInvokes, type Pending } from './heldInvokes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Pending[];
let listeners: Map<string, (payload: unknown) => void>;

beforeEach(() => {
  calls = holdInvokes();
  listeners = new Map();
  vi.mocked(listen).mockImplementation(async (event, cb) => {
    listeners.set(event, cb as (payload: unknown) => void);
    return () => {
      listeners.delete(event);
    };
  });
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const offer = { version: '0.3.0', current: '0.2.13', notes: 'Быстрее\nНадёжнее', date: '2025-05-01' };

async function emit(event: string, payload: unknown) {
  const cb = listeners.get(event);
  if (!cb) throw new Error(`no listener for ${event}`);
  await act(async () => cb(payload));
}

async function mount(busy = false) {
  const view = render(<UpdateBanner busy={busy} />);
  await act(async () => {});
  return view;
}

const bar = () => document.querySelector('.update');
const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;

describe('UpdateBanner', () => {
  it('appears on update_available, hides on "Позже" until the next offer', async () => {
    await mount();
    expect(bar()).toBeNull();
    await emit('update_available', offer);
    expect(bar()?.querySelector('b')?.textContent).toBe('Доступна версия 0.3.0');
    expect(bar()?.textContent).toContain('(у вас 0.2.13)');
    expect(bar()?.querySelector('.small.notes')?.textContent).toBe('Быстрее\nНадёжнее');
    expect(button('Обновить')?.disabled).toBe(false);
    expect(button('Обновить')?.hasAttribute('title')).toBe(false);

    fireEvent.click(button('Позже')!);
    expect(bar()).toBeNull();
    // Still listening while hidden: progress alone does not bring the bar back, an offer does.
    await emit('update_progress', { done: 10, total: 100 });
    expect(bar()).toBeNull();
    await emit('update_available', { ...offer, notes: '' });
    expect(bar()).not.toBeNull();
    expect(bar()?.querySelector('.notes')).toBeNull();
  });

  it.each([
    [{ done: 0, total: 1000 }, '0%'],
    [{ done: 333, total: 1000 }, '33%'],
    [{ done: 335, total: 1000 }, '34%'],
    [{ done: 1000, total: 1000 }, '100%'],
    [{ done: 1536, total: null }, '1.5 КБ'],
    [{ done: 512, total: 0 }, '512 Б'],
    [{ done: 3 * 1024 * 1024, total: null }, '3.0 МБ'],
  ])('progress %j reads %s', (progress, text) => {
    expect(progressText(progress)).toBe(text);
  });

  it('shows the download line in place of the buttons', async () => {
    await mount();
    await emit('update_available', offer);
    await emit('update_progress', { done: 2048, total: 4096 });
    expect(screen.getByRole('status').textContent).toBe('Загрузка 50% — после неё приложение перезапустится');
    expect(button('Обновить')).toBeNull();
    expect(button('Позже')).toBeNull();
  });

  it('shows a failed install, brings the buttons back and checks again', async () => {
    await mount();
    await emit('update_available', offer);
    fireEvent.click(button('Обновить')!);
    expect(calls.map((c) => c.cmd)).toEqual(['update_install']);
    expect(screen.getByRole('status').textContent).toBe('Загрузка 0 Б — после неё приложение перезапустится');
    expect(button('Обновить')).toBeNull();

    await act(async () => calls[0].reject('команда пока недоступна: update_install'));
    expect(screen.getByRole('alert').textContent).toBe('команда пока недоступна: update_install');
    expect(screen.queryByRole('status')).toBeNull();
    expect(button('Обновить')?.disabled).toBe(false);
    expect(button('Позже')).not.toBeNull();
    expect(calls.map((c) => c.cmd)).toEqual(['update_install', 'update_check']);

    // The check's own failure is ignored; the next attempt clears the old error.
    await act(async () => calls[1].reject('команда пока недоступна: update_check'));
    expect(screen.getByRole('alert').textContent).toBe('команда пока недоступна: update_install');
    fireEvent.click(button('Обновить')!);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('once the program has ended for the installer, says over everything that the update is being installed', async () => {
    render(<ProgramGone />);
    await mount();
    await emit('update_available', offer);
    fireEvent.click(button('Обновить')!);
    // The program ends: the request fails for want of a program, the event stream too.
    await act(async () => {
      calls[0].reject(unreachableText());
      setReached(false);
    });
    expect(screen.getByRole('alert').querySelector('h2')!.textContent).toBe('Устанавливается обновление');
    expect(screen.getByRole('alert').textContent).not.toContain('Failed to fetch');
    // Nothing offers the install again, and no new check is made.
    expect(button('Обновить')).toBeNull();
    expect(calls.map((c) => c.cmd)).toEqual(['update_install']);
    await act(async () => setReached(true));
  });

  it('a failed install is no update under way: a program that ends later is just not running', async () => {
    await mount();
    await emit('update_available', offer);
    fireEvent.click(button('Обновить')!);
    await act(async () => calls[0].reject('Агент работает — дождитесь конца задачи или остановите его'));
    expect(unreachableText()).toBe(NOT_RUNNING_TEXT);
  });

  it('disables "Обновить" with a tooltip while a task runs', async () => {
    const view = await mount(true);
    await emit('update_available', offer);
    expect(button('Обновить')?.disabled).toBe(true);
    expect(button('Обновить')?.title).toBe('Дождитесь конца задачи');
    expect(button('Позже')?.disabled).toBe(false);

    view.rerender(<UpdateBanner busy={false} />);
    expect(button('Обновить')?.disabled).toBe(false);
    expect(button('Обновить')?.hasAttribute('title')).toBe(false);
  });

  it('stops listening when the main screen goes away', async () => {
    const view = await mount();
    expect([...listeners.keys()].sort()).toEqual(['update_available', 'update_progress']);
    view.unmount();
    expect(listeners.size).toBe(0);
  });
});
