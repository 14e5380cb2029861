import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn() };
});

import { HiddenFix, hiddenFaultPath } from '../../src/HiddenFix';
import { MemoryDialog } from '../../src/memory/MemoryDialog';
import { holdInvokes, type Pending } from './heldInvokes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const link = (p: string) =>
  `Служебная папка .kestrune: «${p}» — символическая ссылка. Программа не открывает ссылки в этой папке ни для чтения, ни для записи. Удалите ссылку или замените её обычной папкой или файлом и повторите.`;
const second = (p: string) =>
  `Служебная папка .kestrune: у файла «${p}» есть второе имя (жёсткая ссылка), и через него можно прочитать или изменить файл в другом месте. Программа такие файлы не открывает. Замените его обычной копией или удалите и повторите.`;

let calls: Pending[];
beforeEach(() => {
  calls = holdInvokes();
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('hiddenFaultPath', () => {
  it.each([
    ['a link', link('/w/.kestrune/sessions'), '/w/.kestrune/sessions'],
    ['a tool answer', `ОШИБКА: ${link('/w/.kestrune/sessions/S1/out')}`, '/w/.kestrune/sessions/S1/out'],
    ['a second name', second('/w/.kestrune/USER.md'), '/w/.kestrune/USER.md'],
    ['a name with « and — in it', link('/w/.kestrune/a «b» — c'), '/w/.kestrune/a «b» — c'],
    // The lossless form the program writes a name in (a byte that is not UTF-8 as \xHH, a backslash
    // doubled) goes back as it stands: only so does the button reach exactly that entry.
    ['a name that is not UTF-8', link('/w/.kestrune/skills/sk\\xFF'), '/w/.kestrune/skills/sk\\xFF'],
    ['a name with a backslash', link('/w/.kestrune/skills/back\\\\slash'), '/w/.kestrune/skills/back\\\\slash'],
    // The workspace's inbox in a bad state has the same way out; grouped files are named before it.
    [
      'the inbox',
      'a.txt, b.txt — Папка вложений inbox: «/w/inbox» — файл, а программе здесь нужна папка: в неё она кладёт ' +
        'приложенные и вставленные файлы. Уберите его в корзину и повторите.',
      '/w/inbox',
    ],
    [
      "the inbox of another user's, which only a command gives back",
      'Папка вложений «/w/inbox» принадлежит другому пользователю (root). Верните её себе командой в терминале: ' +
        "sudo chown -R \"$USER\" '/w/inbox' — и повторите.",
      null,
    ],
    ['another refusal', 'проект не подключён: Repo', null],
    ['no name', 'Служебная папка .kestrune: что-то', null],
  ])('%s', (_what, text, path) => {
    expect(hiddenFaultPath(text)).toBe(path);
  });
});

describe('HiddenFix', () => {
  it('moves the named entry to the trash, says so and lets the caller try again; a refusal of the way there offers the next', async () => {
    const onCleared = vi.fn();
    render(<HiddenFix text={link('/w/.kestrune/sessions/S1/out')} onCleared={onCleared} />);
    fireEvent.click(screen.getByRole('button', { name: 'Убрать в корзину' }));
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([['hidden_entry_clear', { path: '/w/.kestrune/sessions/S1/out' }]]);
    await act(async () => calls[0].reject(link('/w/.kestrune/sessions')));
    expect(screen.getByRole('alert').textContent).toContain('«/w/.kestrune/sessions»');
    fireEvent.click(screen.getByRole('button', { name: 'Убрать в корзину' }));
    expect(calls[1].args).toEqual({ path: '/w/.kestrune/sessions' });
    await act(async () => calls[1].resolve('«/w/.kestrune/sessions» перемещено в корзину: /w/.kestrune/trash/1-0_sessions'));
    expect(onCleared).toHaveBeenCalledTimes(1);
    expect(screen.getByText('«/w/.kestrune/sessions» перемещено в корзину: /w/.kestrune/trash/1-0_sessions')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Убрать в корзину' })).toBeNull();
  });

  it('shows nothing under any other text', () => {
    const { container } = render(<HiddenFix text="проект не подключён: Repo" />);
    expect(container.innerHTML).toBe('');
  });

  it('the memory dialog offers it under a refused read and reads again once the entry is gone', async () => {
    render(<MemoryDialog scope="workspace" onClose={vi.fn()} onChanged={vi.fn()} />);
    await act(async () => calls[0].reject(link('/w/.kestrune/memory.md')));
    fireEvent.click(screen.getByRole('button', { name: 'Убрать в корзину' }));
    await act(async () => calls[1].resolve('«/w/.kestrune/memory.md» перемещено в корзину: /w/.kestrune/trash/x'));
    expect(calls.map((c) => c.cmd)).toEqual(['memory_read', 'hidden_entry_clear', 'memory_read']);
  });
});
