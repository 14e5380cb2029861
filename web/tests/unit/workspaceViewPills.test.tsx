import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { StatusPills, memoryPill, pythonPill, skillsPillText } from '../../src/main-screen/StatusPills';
import type { Status } from '../../src/status';

afterEach(cleanup);

function status(fields: Record<string, unknown>): Status {
  return fields as unknown as Status;
}

const bundled = { path: '/data/py/bin/python3', version: 'Python 3.12.1', source: 'bundled' };
const system = { path: '/usr/bin/python3', version: 'Python 3.11.2', source: 'system' };
const none = { path: null, version: '', source: '' };

describe('the Python pill', () => {
  it.each([
    [
      'running',
      { python: bundled, py_setup: { state: 'running', pct: 37 } },
      'pill bad',
      '! Python: распаковка 37% — ещё не готов',
      'Kestrune ещё не готов к работе. Дождитесь распаковки Python.',
    ],
    ['bundled', { python: bundled, py_setup: null }, 'pill ok', 'Py 3.12.1', '/data/py/bin/python3 (встроенный)'],
    ['system', { python: system, py_setup: null }, 'pill ok', 'Py 3.11.2 (системный)', '/usr/bin/python3 (системный)'],
    ['other source', { python: { ...system, source: 'conda' }, py_setup: null }, 'pill ok', 'Py 3.11.2', '/usr/bin/python3 (conda)'],
    ['none', { python: none, py_setup: null }, 'pill bad', 'Python: нет', 'Python не найден — аналитика недоступна'],
    [
      'error with a system fallback',
      { python: system, py_setup: { state: 'error', message: 'архив повреждён' } },
      'pill bad',
      'Py 3.11.2 (системный)',
      'Встроенный Python не распаковался: архив повреждён',
    ],
    [
      'error without Python',
      { python: none, py_setup: { state: 'error', message: 'нет места' } },
      'pill bad',
      'Python: нет',
      'Встроенный Python не распаковался: нет места',
    ],
    ['idle set-up state', { python: bundled, py_setup: { state: 'done' } }, 'pill ok', 'Py 3.12.1', '/data/py/bin/python3 (встроенный)'],
    ['a snapshot without Python fields', { py_setup: null }, 'pill bad', 'Python: нет', 'Python не найден — аналитика недоступна'],
    ['running without a percentage', { py_setup: { state: 'running' } }, 'pill bad', '! Python: распаковка 0% — ещё не готов', 'Kestrune ещё не готов к работе. Дождитесь распаковки Python.'],
  ])('%s', (_name, fields, className, text, title) => {
    const pill = pythonPill(status(fields));
    expect([pill.className, pill.text, pill.title]).toEqual([className, text, title]);
  });
});

describe('the skills and memory pills', () => {
  it.each([
    [{ skills: { loaded: true, count: 5 } }, 'Скилы: 5'],
    [{ skills: { loaded: false, count: 5 } }, 'Скилы: загрузка…'],
    [{ skills: {} }, 'Скилы: загрузка…'],
    [{}, 'Скилы: загрузка…'],
  ])('%j reads %s', (fields, text) => {
    expect(skillsPillText(status(fields))).toBe(text);
  });

  it.each([
    [{ memory: { global: 2, workspace: 3 } }, 'pill memory-pill', 'Память: 5', 'Общая память: 2. Память рабочей папки: 3'],
    [{ memory: {} }, 'pill memory-pill', 'Память: 0', 'Общая память: 0. Память рабочей папки: 0'],
    [{}, 'pill memory-pill', 'Память: 0', 'Общая память: 0. Память рабочей папки: 0'],
    [
      { memory: { global: 0, workspace: 1, problem: 'Не удалось прочитать память: папка «/c/memory» принадлежит…' } },
      'pill bad memory-pill',
      'Память: 1',
      'Не удалось прочитать память: папка «/c/memory» принадлежит…',
    ],
  ])('%j reads %s %s', (fields, className, text, title) => {
    expect(memoryPill(status(fields))).toEqual({ className, text, title });
  });

  it('marks the skills pill and tells why when the skills folder was passed over', () => {
    const problem = 'Служебная папка .kestrune: «/w/.kestrune/skills» — символическая ссылка…';
    const { container } = render(
      <StatusPills status={status({ skills: { loaded: true, count: 0, problem }, memory: {} })} openSkillsSetup={() => {}} />,
    );
    const pill = container.querySelector('.skills-pill') as HTMLButtonElement;
    expect([pill.className, pill.title, pill.textContent]).toEqual(['pill bad skills-pill', problem, 'Скилы: 0']);
  });

  // The memory pill says what holds a file of the memory back; a click leads to where its way out is.
  it.each([
    ['/w/.kestrune/USER.md', 'the skills set-up'],
    ['/w/.kestrune/memory.md', 'the memory dialog at the workspace'],
    ['/c/memory/memory.md', 'the memory dialog at the global memory'],
  ])('opens for a problem of %s %s', (place, opened) => {
    const problem = `Служебная папка .kestrune: «${place}» — это папка, а не файл…`;
    const openSkillsSetup = vi.fn();
    const openMemory = vi.fn();
    const { container } = render(
      <StatusPills status={status({ memory: { problem } })} openSkillsSetup={openSkillsSetup} openMemory={openMemory} />,
    );
    fireEvent.click(container.querySelector('.memory-pill')!);
    expect([openSkillsSetup.mock.calls, openMemory.mock.calls]).toEqual(
      opened === 'the skills set-up'
        ? [[[]], []]
        : [[], [[opened.endsWith('workspace') ? 'workspace' : 'global']]],
    );
  });

  it.each([
    ['/w/.kestrune/memory.md', 'workspace'],
    ['/c/memory/MEMORY.md', 'global'],
  ])('opens the memory dialog at the tab of a memory file %s that is not UTF-8', (place, scope) => {
    const problem =
      `Не удалось прочитать память: файл «${place}» не в кодировке UTF-8. Откройте его в текстовом редакторе, ` +
      'сохраните в кодировке UTF-8 и загрузите память заново.';
    const openMemory = vi.fn();
    const { container } = render(
      <StatusPills status={status({ memory: { problem } })} openSkillsSetup={() => {}} openMemory={openMemory} />,
    );
    const pill = container.querySelector('.memory-pill') as HTMLButtonElement;
    expect(pill.title).toContain(problem);
    fireEvent.click(pill);
    expect(openMemory.mock.calls).toEqual([[scope]]);
  });

  it('draws all three from a snapshot whose set-up is null and whose fields are empty', () => {
    const { container } = render(
      <StatusPills status={status({ py_setup: null, python: {}, skills: {}, memory: {} })} openSkillsSetup={() => {}} />,
    );
    expect([...container.querySelectorAll('.pill')].map((p) => p.textContent)).toEqual([
      'Python: нет',
      'Скилы: загрузка…',
      'Память: 0',
    ]);
    expect(container.querySelector('[role=status]')).toBeNull();
  });
});
