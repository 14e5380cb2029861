import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(async () => () => {}) };
});

import { skillsPill } from '../../src/main-screen/StatusPills';
import { SkillsSetup } from '../../src/screens/SkillsSetup';
import { PATH_OUTSIDE_NOTE, faultsWord, readPassedOver } from '../../src/screens/SkillsPassedOver';
import type { Status } from '../../src/status';
import { holdInvokes, type Pending } from './heldInvokes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Pending[];

beforeEach(() => {
  calls = holdInvokes();
  window.location.hash = '#token=t';
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const pending = (cmd: string) => calls.filter((c) => c.cmd === cmd);

async function answer(call: Pending, outcome: { value: unknown } | { error: string }) {
  calls.splice(calls.indexOf(call), 1);
  await act(async () => ('error' in outcome ? call.reject(outcome.error) : call.resolve(outcome.value)));
}

function snapshot(skills: Record<string, unknown>): Status {
  return {
    config: { workspace: '/w', onboarding_complete: true, profile: null, enabled_skills: [] },
    py_setup: null,
    skills: { loaded: true, count: 3, ...skills },
  } as unknown as Status;
}

const HIDDEN_LINK =
  'Служебная папка .kestrune: «/w/.kestrune/skills/alias» — символическая ссылка. Программа не открывает ссылки в этой папке ни для чтения, ни для записи. Удалите ссылку или замените её обычной папкой или файлом и повторите.';
const TWIN =
  'Навык «report» из «/home/u/skills/report-copy/SKILL.md» не взят: в этой же папке навыков уже есть навык с таким именем — «/home/u/skills/report». Дайте этому навыку другое имя в строке «name:» его SKILL.md или удалите лишнюю копию.';
const LATIN1 =
  '«/w/team/latin1/SKILL.md» не в кодировке UTF-8: навык «latin1» виден в списке, но агент не сможет его загрузить. Откройте файл в текстовом редакторе и сохраните его в кодировке UTF-8.';
const SHADOWED =
  'Навык «pdf» из «/w/.kestrune/skills/pdf/SKILL.md» не используется: навык с тем же именем из «/home/u/.claude/skills/pdf» найден раньше и заменяет его.';

const ENTRIES = [
  { path: '/w/.kestrune/skills/alias', dir: '/w/.kestrune/skills', reason: HIDDEN_LINK, note: false, opens: false },
  { path: '/home/u/skills/report-copy/SKILL.md', dir: '/home/u/skills/report-copy', reason: TWIN, note: false, opens: false },
  { path: '/w/team/latin1/SKILL.md', dir: '/w/team/latin1', reason: LATIN1, note: false, opens: true },
  { path: '/w/.kestrune/skills/pdf/SKILL.md', dir: '/w/.kestrune/skills/pdf', reason: SHADOWED, note: true, opens: false },
];

async function showSkillsStage(status: Status) {
  const view = render(<SkillsSetup status={status} onDone={() => {}} onCancel={() => {}} />);
  await act(async () => {
    await Promise.resolve();
  });
  return view;
}

const items = () => [...document.querySelectorAll('.skills-passed-over .passed-over-list > li')];
const reasons = (within: string) =>
  [...document.querySelectorAll(`.skills-passed-over ${within} .passed-over-reason`)].map((e) => e.textContent);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('skills set-up: what the scan passed over', () => {
  it('leads from the first stage to the list, each entry with its reason and its way on', async () => {
    await showSkillsStage(snapshot({ passed_over: 3 }));
    // Nothing is asked for on the first stage; it says how many and leads on.
    expect(pending('skills_passed_over')).toHaveLength(0);
    expect(document.querySelector('.setup-skill-faults')?.textContent).toContain('В папках навыков 3 ошибки');
    fireEvent.click(button('Показать'));
    expect(screen.getByRole('heading').textContent).toBe('Выберите навыки под вашу работу');

    const [call] = pending('skills_passed_over');
    expect(call.args).toEqual({});
    await answer(call, { value: { entries: ENTRIES, faults: 5, notes: 1 } });

    // The faults in the order given, the note apart and quiet, and a word for those not sent.
    expect(reasons('.passed-over-list')).toEqual([HIDDEN_LINK, TWIN, LATIN1, SHADOWED]);
    expect(reasons('.passed-over-notes')).toEqual([SHADOWED]);
    expect(document.querySelector('.passed-over-head')?.textContent).toContain('5 ошибок');
    expect(document.querySelector('.passed-over-notes summary')?.textContent).toBe('Заметки о навыках (1)');
    expect(document.querySelector('.passed-over-foot')?.textContent).toContain('И ещё 2');

    // The hidden folder's entry: the trash; a folder the program may open: open it; else its path.
    const [hidden, twin, latin1] = items();
    expect(hidden.querySelector('button')?.textContent).toBe('Убрать в корзину');
    expect(twin.querySelector('button')?.textContent).toBe('Показать путь');
    expect(latin1.querySelector('button')?.textContent).toBe('Открыть папку');

    fireEvent.click(twin.querySelector('button')!);
    const dialog = screen.getByRole('dialog', { name: 'Где лежит папка' });
    expect((dialog.querySelector('.path-dialog-field') as HTMLTextAreaElement).value).toBe('/home/u/skills/report-copy');
    expect(dialog.textContent).toContain(PATH_OUTSIDE_NOTE);
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));

    // Without the program's window the folder is shown by its path too.
    fireEvent.click(latin1.querySelector('button')!);
    expect((screen.getByRole('dialog', { name: 'Где лежит папка' }).querySelector('.path-dialog-field') as HTMLTextAreaElement).value).toBe(
      '/w/team/latin1',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));

    fireEvent.click(hidden.querySelector('button')!);
    const [clear] = pending('hidden_entry_clear');
    expect(clear.args).toEqual({ path: '/w/.kestrune/skills/alias' });
  });

  it('looks again on request and when the status says the scan changed; nothing left, nothing shown', async () => {
    const view = await showSkillsStage(snapshot({ passed_over: 1 }));
    fireEvent.click(button('Показать'));
    await answer(pending('skills_passed_over')[0], { value: { entries: [ENTRIES[1]], faults: 1, notes: 0 } });
    expect(items()).toHaveLength(1);

    fireEvent.click(button('Проверить снова'));
    expect(button('Проверяю…').disabled).toBe(true);
    const [again] = pending('skills_passed_over');
    expect(again.args).toEqual({ rescan: true });
    await answer(again, { value: { entries: [], faults: 0, notes: 0 } });
    expect(document.querySelector('.skills-passed-over')).toBeNull();

    // A new scan that found something again: the status's word changes and the list is asked for.
    view.rerender(<SkillsSetup status={snapshot({ passed_over: 2 })} onDone={() => {}} onCancel={() => {}} />);
    const [next] = pending('skills_passed_over');
    expect(next.args).toEqual({});
    await answer(next, { value: { entries: [ENTRIES[1], ENTRIES[2]], faults: 2, notes: 0 } });
    expect(items()).toHaveLength(2);

    // A failed look says why and keeps the way to look again.
    fireEvent.click(button('Проверить снова'));
    await answer(pending('skills_passed_over')[0], { error: 'internal fault' });
    expect(screen.getByRole('alert').textContent).toBe('internal fault');
    expect(button('Проверить снова').disabled).toBe(false);
  });

  it('sends back the lossless name of each entry, also of two whose names read the same', async () => {
    // Two broken skills sk\xff and sk\xfe: the same text to read, two entries, each button its own.
    const fifo =
      'Служебная папка .kestrune: «/w/.kestrune/skills/sk\uFFFD/SKILL.md» — не обычный файл и не папка (канал, сокет или устройство). Программа такое не открывает. Удалите его и повторите.';
    const entries = ['FF', 'FE'].map((hex) => ({
      path: `/w/.kestrune/skills/sk\\x${hex}/SKILL.md`,
      dir: '/w/.kestrune/skills/sk\uFFFD',
      reason: fifo,
      note: false,
      opens: false,
      clear: `/w/.kestrune/skills/sk\\x${hex}/SKILL.md`,
    }));
    await showSkillsStage(snapshot({ passed_over: 2 }));
    fireEvent.click(button('Показать'));
    await answer(pending('skills_passed_over')[0], { value: { entries, faults: 2, notes: 0 } });
    expect(items()).toHaveLength(2);
    const sent: unknown[] = [];
    for (const item of items()) {
      fireEvent.click(item.querySelector('button')!);
      const [clear] = pending('hidden_entry_clear');
      sent.push(clear.args);
      await answer(clear, { value: 'убрано' });
    }
    expect(sent).toEqual([
      { path: '/w/.kestrune/skills/sk\\xFF/SKILL.md' },
      { path: '/w/.kestrune/skills/sk\\xFE/SKILL.md' },
    ]);
  });

  it('keeps the new look at hand while the skills folder itself is refused, with nothing listed', async () => {
    const view = await showSkillsStage(snapshot({ count: 0, problem: HIDDEN_LINK }));
    fireEvent.click(button('Показать'));
    await answer(pending('skills_passed_over')[0], { value: { entries: [], faults: 0, notes: 0 } });
    expect(items()).toHaveLength(0);
    expect(document.querySelector('.passed-over-head')).toBeNull();
    // Put right by hand: the new look finds the folder and the status takes the word back.
    fireEvent.click(button('Проверить снова'));
    const [again] = pending('skills_passed_over');
    expect(again.args).toEqual({ rescan: true });
    await answer(again, { value: { entries: [], faults: 0, notes: 0 } });
    view.rerender(<SkillsSetup status={snapshot({ count: 1 })} onDone={() => {}} onCancel={() => {}} />);
    await answer(pending('skills_passed_over')[0], { value: { entries: [], faults: 0, notes: 0 } });
    expect(document.querySelector('.skills-passed-over')).toBeNull();
  });

  it('reads the answer defensively and words the counts', () => {
    expect(readPassedOver(null)).toEqual({ entries: [], faults: 0, notes: 0 });
    expect(
      readPassedOver({ entries: [{ path: '/a', reason: '' }, { reason: 'x' }, { path: '/b', reason: 'r', note: 1 }], faults: -1 }),
    ).toEqual({ entries: [{ path: '/b', dir: '', reason: 'r', note: false, opens: false, clear: null }], faults: 0, notes: 0 });
    expect(readPassedOver({ entries: [{ path: '/c', reason: 'r', clear: 7 }, { path: '/d', reason: 'r', clear: '/d' }] }).entries.map((e) => e.clear)).toEqual([
      null,
      '/d',
    ]);
    expect([1, 2, 5, 11, 21, 22, 112].map(faultsWord)).toEqual([
      '1 ошибка',
      '2 ошибки',
      '5 ошибок',
      '11 ошибок',
      '21 ошибка',
      '22 ошибки',
      '112 ошибок',
    ]);
  });
});

describe('skills pill', () => {
  it('warns of what the scan passed over; the skills folder refused says more', () => {
    expect(skillsPill(snapshot({})).className).toBe('pill skills-pill');
    const warned = skillsPill(snapshot({ passed_over: 2 }));
    expect(warned.className).toBe('pill warn skills-pill');
    expect(warned.title).toContain('(2)');
    expect(skillsPill(snapshot({ passed_over: 2, problem: HIDDEN_LINK }))).toEqual({
      className: 'pill bad skills-pill',
      title: HIDDEN_LINK,
    });
  });
});
