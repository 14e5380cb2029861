import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn() };
});

import { MemoryDialog, UNSAVED_WARNING } from '../../src/memory/MemoryDialog';
import type { MemoryScope } from '../../src/settings/SettingsModal';
import { holdInvokes, type Pending } from './heldInvokes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Pending[];

beforeEach(() => {
  calls = holdInvokes();
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const CONFLICT =
  'Память изменилась после открытия. Скопируйте свои правки, загрузите свежую версию и повторите сохранение.';

const globalDoc = { path: '/cfg/memory/MEMORY.md', text: '# Память\n\n- пишет по-русски\n', revision: 'r1', empty: false };
const emptyDoc = { path: '/ws/.kestrune/memory.md', text: '# Память папки\n', revision: 'e1', empty: true };

function reads(): Pending[] {
  return calls.filter((c) => c.cmd === 'memory_read');
}

async function answer(call: Pending, value: unknown) {
  await act(async () => call.resolve(value));
}

async function fail(call: Pending, text: string) {
  await act(async () => call.reject(text));
}

function open(scope: MemoryScope = 'global') {
  const onClose = vi.fn();
  const onChanged = vi.fn();
  const view = render(<MemoryDialog scope={scope} onClose={onClose} onChanged={onChanged} />);
  return { onClose, onChanged, view };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const textArea = () => screen.getByRole('textbox', { name: 'Текст памяти' }) as HTMLTextAreaElement;
const closeButton = () => screen.getByRole('button', { name: 'Закрыть память' }) as HTMLButtonElement;


// The back-end's text for the global memory folder of root's, after what failed.
const rootsFolder = (failed: string) =>
  `${failed}: папка «/cfg/memory» принадлежит другому пользователю (root) — так бывает, ` +
  'если программу однажды запустили через sudo. Программа не может ни прочитать в ней записи, ни сохранить их. ' +
  'Отложите её кнопкой «Отложить» в окне памяти — она останется рядом под другим именем, а память начнётся с ' +
  'чистого листа, — или верните её себе командой в терминале: sudo chown -R "$USER" \'/cfg/memory\'.';

describe('MemoryDialog', () => {
  it('starts an empty document with "- ", saves only a changed draft and closes once the draft is back to it', async () => {
    const { onClose } = open('workspace');
    expect(screen.getByRole('dialog', { name: 'Память Kestrune' }).hasAttribute('open')).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('Загружаю память…');
    expect(button('Редактировать').disabled).toBe(true);
    expect(reads().map((c) => c.args)).toEqual([{ scope: 'workspace' }]);

    await answer(reads()[0], emptyDoc);
    expect(screen.getByText('Здесь пока нет записей. Добавьте факт или предпочтение, которое Kestrune нужно учитывать.')).toBeTruthy();
    expect(screen.getByTitle(emptyDoc.path).textContent).toBe(emptyDoc.path);
    expect(screen.getByRole('button', { name: 'Рабочая папка' }).getAttribute('aria-pressed')).toBe('true');

    fireEvent.click(button('Редактировать'));
    expect(textArea().value).toBe('- ');
    expect(document.activeElement).toBe(textArea());
    expect(document.querySelector('.memory-hint')?.textContent).toBe(
      'Начинайте каждую запись с - . Такие строки Kestrune использует в работе.',
    );
    expect(button('Сохранить').disabled).toBe(true);
    for (const name of ['Общая', 'Рабочая папка']) expect(button(name).disabled).toBe(true);

    fireEvent.change(textArea(), { target: { value: '- любит графики' } });
    expect(button('Сохранить').disabled).toBe(false);
    fireEvent.change(textArea(), { target: { value: '- ' } });
    expect(button('Сохранить').disabled).toBe(true);

    fireEvent.click(closeButton());
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(calls.some((c) => c.cmd === 'memory_save')).toBe(false);
  });

  it('refuses to close with unsaved changes, by button or Escape, and keeps Escape and Tab from the page behind', async () => {
    const { onClose } = open();
    await answer(reads()[0], globalDoc);
    expect(document.querySelector('.memory-document')?.textContent).toContain('пишет по-русски');

    const behind = vi.fn();
    document.addEventListener('keydown', behind);
    try {
      fireEvent.click(button('Редактировать'));
      expect(textArea().value).toBe(globalDoc.text);
      fireEvent.change(textArea(), { target: { value: `${globalDoc.text}- новое\n` } });

      fireEvent.click(closeButton());
      expect(screen.getByRole('alert').textContent).toBe(UNSAVED_WARNING);
      fireEvent.keyDown(textArea(), { key: 'Escape' });
      expect(onClose).not.toHaveBeenCalled();
      expect(textArea().value).toBe(`${globalDoc.text}- новое\n`);

      // Tab on the last control comes back to the first one inside the dialog.
      const save = button('Сохранить');
      save.focus();
      fireEvent.keyDown(save, { key: 'Tab' });
      expect(document.activeElement).toBe(closeButton());
      expect(behind).not.toHaveBeenCalled();

      // Discarding the edits makes Escape close the dialog.
      fireEvent.click(button('Отменить правки'));
      await answer(reads()[1], globalDoc);
      fireEvent.keyDown(button('Редактировать'), { key: 'Escape' });
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(behind).not.toHaveBeenCalled();
    } finally {
      document.removeEventListener('keydown', behind);
    }
  });

  it('keeps the draft after a conflicting save and loads the fresh version on "Отменить правки"', async () => {
    const { onClose, onChanged } = open();
    await answer(reads()[0], globalDoc);
    fireEvent.click(button('Редактировать'));
    const mine = '# Память\n\n- пишет по-русски\n- мои правки\n';
    fireEvent.change(textArea(), { target: { value: mine } });
    fireEvent.click(button('Сохранить'));

    const save = calls.find((c) => c.cmd === 'memory_save')!;
    expect(save.args).toEqual({ scope: 'global', text: mine, revision: 'r1' });
    // While saving nothing can close, switch or edit.
    expect(button('Сохраняю…').disabled).toBe(true);
    expect(textArea().disabled).toBe(true);
    expect(closeButton().disabled).toBe(true);
    expect(button('Отменить правки').disabled).toBe(true);
    for (const name of ['Общая', 'Рабочая папка']) expect(button(name).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByRole('alert')).toBeNull();

    await fail(save, CONFLICT);
    expect(screen.getByRole('alert').textContent).toBe(CONFLICT);
    expect(textArea().value).toBe(mine);
    expect(textArea().disabled).toBe(false);
    expect(button('Сохранить').disabled).toBe(false);
    expect(onChanged).not.toHaveBeenCalled();

    fireEvent.click(button('Отменить правки'));
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(reads()).toHaveLength(2);
    await answer(reads()[1], { ...globalDoc, text: '# Память\n\n- агент дописал\n', revision: 'r2' });
    expect(document.querySelector('.memory-document')?.textContent).toContain('агент дописал');

    // The next save carries the fresh revision and ends with the notice and the refresh.
    fireEvent.click(button('Редактировать'));
    fireEvent.change(textArea(), { target: { value: '- снова\n' } });
    fireEvent.click(button('Сохранить'));
    const second = calls.filter((c) => c.cmd === 'memory_save')[1];
    expect(second.args).toEqual({ scope: 'global', text: '- снова\n', revision: 'r2' });
    await answer(second, { ...globalDoc, text: '- снова\n', revision: 'r3' });
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Сохранено');
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.memory-document')?.textContent).toContain('снова');
  });

  it('drops a read answer that arrives after the scope changed, and reads each scope anew', async () => {
    open();
    fireEvent.click(button('Рабочая папка'));
    expect(reads().map((c) => c.args)).toEqual([{ scope: 'global' }, { scope: 'workspace' }]);

    await answer(reads()[0], globalDoc);
    expect(screen.queryByTitle(globalDoc.path)).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Загружаю память…');

    await answer(reads()[1], emptyDoc);
    expect(screen.getByTitle(emptyDoc.path)).toBeTruthy();

    fireEvent.click(button('Общая'));
    expect(reads()[2].args).toEqual({ scope: 'global' });
    expect(screen.queryByTitle(emptyDoc.path)).toBeNull();
    // A late failure of the abandoned read does not show either.
    await fail(reads()[1], 'поздно');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows a failed read and reads again on "Загрузить заново", the status with it for the pills', async () => {
    const { onChanged } = open('workspace');
    await fail(reads()[0], 'Рабочая папка не выбрана');
    expect(screen.getByRole('alert').textContent).toBe('Рабочая папка не выбрана');
    expect(screen.queryByText('Загружаю память…')).toBeNull();
    expect(button('Редактировать').disabled).toBe(true);

    expect(onChanged).not.toHaveBeenCalled();
    fireEvent.click(button('Загрузить заново'));
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(reads().map((c) => c.args)).toEqual([{ scope: 'workspace' }, { scope: 'workspace' }]);
    await answer(reads()[1], emptyDoc);
    expect(button('Редактировать').disabled).toBe(false);
    expect(screen.queryByRole('button', { name: 'Загрузить заново' })).toBeNull();
  });

  it('keeps the focus inside when "Загрузить заново" vanishes under it and the read fails again', async () => {
    open('workspace');
    const dialog = document.querySelector('dialog.memory-dialog') as HTMLDialogElement;
    await fail(reads()[0], 'Рабочая папка не выбрана');
    const again = button('Загрузить заново');
    again.focus();
    fireEvent.click(again);
    expect(dialog.contains(document.activeElement)).toBe(true);
    await fail(reads()[1], 'Рабочая папка не выбрана');
    expect(screen.getByRole('alert').textContent).toBe('Рабочая папка не выбрана');
    // The focus stays with the dialog, so Escape and Tab keep reaching it and nothing behind it.
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.click(button('Загрузить заново'));
    await answer(reads()[2], emptyDoc);
    expect(document.activeElement).toBe(button('Редактировать'));
  });

  it('offers to set a file that is not UTF-8 aside, says where it went and reads the memory anew', async () => {
    const { onChanged } = open('global');
    const refusal =
      'Не удалось прочитать память: файл «/cfg/memory/MEMORY.md» не в кодировке UTF-8. Откройте его в текстовом ' +
      'редакторе, сохраните в кодировке UTF-8 и загрузите память заново.';
    await fail(reads()[0], refusal);
    expect(screen.getByRole('alert').textContent).toBe(refusal);
    expect(button('Редактировать').disabled).toBe(true);
    fireEvent.click(button('Отложить файл'));
    expect(button('Откладываю…').disabled).toBe(true);
    const setAside = calls.filter((c) => c.cmd === 'memory_set_aside');
    expect(setAside.map((c) => c.args)).toEqual([{ scope: 'global' }]);
    const said = 'Прежний файл памяти сохранён как «/cfg/memory/MEMORY.md.broken-1»; память начата заново.';
    await answer(setAside[0], said);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText(said).getAttribute('role')).toBe('status');
    expect(onChanged).toHaveBeenCalled();
    expect(reads()).toHaveLength(2);
    await answer(reads()[1], { ...emptyDoc, path: '/cfg/memory/MEMORY.md' });
    expect(button('Редактировать').disabled).toBe(false);
  });

  it('offers to set aside the global memory folder of another user, whose text says how', async () => {
    open('global');
    const refusal = rootsFolder('Не удалось прочитать память');
    await fail(reads()[0], refusal);
    expect(screen.getByRole('alert').textContent).toBe(refusal);
    expect(screen.queryByText(/Или отложите файл/)).toBeNull();
    fireEvent.click(button('Отложить'));
    const setAside = calls.filter((c) => c.cmd === 'memory_set_aside');
    expect(setAside.map((c) => c.args)).toEqual([{ scope: 'global' }]);
    const said = '«/cfg/memory» (папка другого пользователя) переименована в «/cfg/memory-1.old»; память начата заново.';
    await answer(setAside[0], said);
    expect(screen.getByText(said).getAttribute('role')).toBe('status');
    expect(reads()).toHaveLength(2);
  });

  // A folder of root's that still reads (one run with sudo leaves 0755) is met first by the save: the
  // button its refusal names is there, and the draft outlives the setting aside.
  it('offers to set aside the folder of another user that a save meets, and keeps the draft for the fresh memory', async () => {
    open('global');
    await answer(reads()[0], globalDoc);
    fireEvent.click(button('Редактировать'));
    const mine = `${globalDoc.text}- новое\n`;
    fireEvent.change(textArea(), { target: { value: mine } });
    fireEvent.click(button('Сохранить'));
    const refusal = rootsFolder('Не удалось сохранить память');
    await fail(calls.filter((c) => c.cmd === 'memory_save')[0], refusal);
    expect(screen.getByRole('alert').textContent).toBe(refusal);
    fireEvent.click(button('Отложить'));
    const setAside = calls.filter((c) => c.cmd === 'memory_set_aside');
    expect(setAside.map((c) => c.args)).toEqual([{ scope: 'global' }]);
    const said = '«/cfg/memory» (папка другого пользователя) переименована в «/cfg/memory-1.old»; память начата заново.';
    await answer(setAside[0], said);
    expect(screen.getByText(said).getAttribute('role')).toBe('status');
    expect(textArea().value).toBe(mine);
    expect(reads()).toHaveLength(2);
    await answer(reads()[1], { ...emptyDoc, path: '/cfg/memory/MEMORY.md', revision: 'n1' });
    fireEvent.click(button('Сохранить'));
    expect(calls.filter((c) => c.cmd === 'memory_save')[1].args).toEqual({ scope: 'global', text: mine, revision: 'n1' });
  });

  // The user's own memory file that a script closed: its way out gives the rights back, the notes stay.
  it('offers the rights back for the global memory file closed to its owner', async () => {
    open('global');
    const refusal =
      'Не удалось прочитать память: файл памяти «/cfg/memory/MEMORY.md» закрыт для вас: нет прав на его чтение. ' +
      'Верните себе права кнопкой «Вернуть права» в окне памяти или командой в терминале: chmod u+rw ' +
      "'/cfg/memory/MEMORY.md' — записи останутся на месте.";
    await fail(reads()[0], refusal);
    expect(screen.queryByRole('button', { name: 'Отложить' })).toBeNull();
    fireEvent.click(button('Вернуть права'));
    const setAside = calls.filter((c) => c.cmd === 'memory_set_aside');
    expect(setAside.map((c) => c.args)).toEqual([{ scope: 'global' }]);
    const said = 'Права на «/cfg/memory/MEMORY.md» возвращены; записи памяти снова читаются.';
    await answer(setAside[0], said);
    expect(screen.getByText(said).getAttribute('role')).toBe('status');
    expect(reads()).toHaveLength(2);
    await answer(reads()[1], globalDoc);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('offers no setting aside for other refusals', async () => {
    open('workspace');
    await fail(reads()[0], 'Не удалось прочитать память: Это папка (os error 21)');
    expect(screen.queryByRole('button', { name: 'Отложить файл' })).toBeNull();
  });
});
