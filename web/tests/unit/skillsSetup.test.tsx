import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn() };
});

import { listen } from '../../src/bridge';
import { SkillsSetup } from '../../src/screens/SkillsSetup';
import type { Config, Status } from '../../src/status';
import { holdInvokes, type Pending } from './heldInvokes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Pending[];
let installListener: ((payload: unknown) => void) | null;
let unlistened: number;

beforeEach(() => {
  installListener = null;
  unlistened = 0;
  calls = holdInvokes();
  vi.mocked(listen).mockImplementation(async (event: string, cb: (payload: never) => void) => {
    if (event === 'skill_install') installListener = cb as (payload: unknown) => void;
    return () => {
      unlistened += 1;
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

async function finish(call: Pending, outcome: { value: unknown } | { error: string }) {
  calls.splice(calls.indexOf(call), 1);
  await act(async () => ('error' in outcome ? call.reject(outcome.error) : call.resolve(outcome.value)));
}

async function emitProgress(payload: unknown) {
  await act(async () => installListener!(payload));
}

function card(id: string, label: string, extra: Record<string, unknown> = {}) {
  return { id, label, description: `О навыке ${id}`, group: 'Базовые', source: 'Kestrune', bundled: false, installed: false, package: null, ...extra };
}

const pkg = (size: number) => ({ url: 'https://store.example/p.tar.gz', sha256: 'ab'.repeat(32), size });

const CATALOG = [
  card('xlsx', 'Таблицы Excel', { bundled: true }),
  card('docx', 'Документы Word', { bundled: true }),
  card('pdf', 'PDF и сканы', { bundled: true, installed: true }),
  card('research', 'Исследования', { bundled: true }),
  card('verification', 'Проверка результата', { bundled: true }),
  card('pptx', 'Презентации', { bundled: true }),
  card('ifrs', 'Отчётность МСФО', { group: 'Бухгалтерия', source: 'store', package: pkg(1572864) }),
  card('contracts', 'Договоры', { group: 'Юриспруденция', source: 'store', package: pkg(1048576) }),
  card('mine', 'Мой навык', { group: 'Локальные', source: 'Установлено на компьютере', installed: true }),
];

function snapshot(config: Partial<Config> = {}, extra: Partial<Status> = {}): Status {
  return {
    config: { workspace: '/w', onboarding_complete: false, profile: null, enabled_skills: [], ...config },
    py_setup: null,
    ...extra,
  } as Status;
}

async function show(status: Status = snapshot(), withCancel = false) {
  const onDone = vi.fn();
  const onCancel = vi.fn();
  const view = render(<SkillsSetup status={status} onDone={onDone} onCancel={withCancel ? onCancel : undefined} />);
  await act(async () => {
    await Promise.resolve();
  });
  return { ...view, onDone, onCancel };
}

async function answerCatalog(skills: unknown[] = CATALOG, message = 'Базовый набор уже в приложении. Остальные навыки скачиваются по выбору и работают локально.') {
  const [call] = pending('onboarding_catalog');
  await finish(call, { value: { skills, source: 's3', message } });
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const queryButton = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const errorLine = () => document.querySelector('.skill-setup > .hint.err')?.textContent ?? null;
const title = () => document.querySelector('.skill-setup h1')?.textContent;
const replyBox = () => screen.queryByLabelText('Ответ помощнику знакомства') as HTMLTextAreaElement | null;
const checkbox = (label: string) => screen.getByRole('checkbox', { name: new RegExp(`^${label}`) }) as HTMLInputElement;
const selectionCount = () => document.querySelector('.skill-selection')?.textContent;
const listedLabels = () => [...document.querySelectorAll('.skill-options label b')].map((b) => b.textContent);
const conversation = () =>
  [...document.querySelectorAll('.setup-conversation > div')].map((d) => [d.className, d.textContent]);

async function exchange(reply: string | null, answer: unknown) {
  if (reply !== null) fireEvent.change(replyBox()!, { target: { value: reply } });
  fireEvent.click(button(reply === null ? 'Обсудить с помощником' : 'Ответить'));
  const chat = pending('onboarding_chat');
  expect(chat).toHaveLength(1);
  const args = chat[0].args;
  await finish(chat[0], { value: answer });
  return args;
}

describe('skills set-up: the catalog', () => {
  it('shows built-in, store and installed cards, the catalog note and the recommended defaults', async () => {
    await show();
    fireEvent.click(button('Выбрать навыки вручную'));
    expect(title()).toBe('Выберите навыки под вашу работу');
    expect(screen.getByText('Загружаю каталог навыков…')).toBeDefined();
    expect(button('Сохранить навыки (5)').disabled).toBe(true);

    await answerCatalog();
    expect(screen.queryByText('Загружаю каталог навыков…')).toBeNull();
    expect(
      screen.getByText('Базовый набор уже в приложении. Остальные навыки скачиваются по выбору и работают локально.'),
    ).toBeDefined();
    expect(listedLabels()).toEqual(CATALOG.map((c) => c.label));

    const line = (label: string) => checkbox(label).closest('label')!;
    expect(line('Таблицы Excel').querySelector('.skill-meta')?.textContent).toBe('В приложении · Базовые · О навыке xlsx');
    expect(line('PDF и сканы').querySelector('.skill-meta')?.textContent).toBe('Установлен · Базовые · О навыке pdf');
    expect(line('Отчётность МСФО').querySelector('.skill-meta')?.textContent).toBe('Скачать · Бухгалтерия · О навыке ifrs');
    expect(line('Мой навык').querySelector('.skill-meta')?.textContent).toBe('Установлен · Локальные · О навыке mine');
    expect(line('Таблицы Excel').querySelector('.recommended')?.textContent).toBe('Рекомендуем');
    expect(line('Презентации').querySelector('.recommended')).toBeNull();

    expect(checkbox('Таблицы Excel').checked).toBe(true);
    expect(checkbox('Презентации').checked).toBe(false);
    expect(selectionCount()).toContain('Выбрано: 5');
    expect(button('Сохранить навыки (5)').disabled).toBe(false);
  });

  it('estimates the download of the selected store skills only', async () => {
    await show();
    fireEvent.click(button('Выбрать навыки вручную'));
    await answerCatalog();
    const note = () => [...document.querySelectorAll('.hint')].find((h) => h.textContent?.startsWith('Загрузка'))?.textContent;
    expect(note()).toBeUndefined();
    fireEvent.click(checkbox('Отчётность МСФО'));
    expect(note()).toBe(
      'Загрузка выбранных навыков: до 1,5 МБ. Сохранённые пакеты используются повторно без скачивания.',
    );
    fireEvent.click(button('Выбрать все'));
    expect(selectionCount()).toContain(`Выбрано: ${CATALOG.length}`);
    expect(note()).toBe('Загрузка выбранных навыков: до 2,5 МБ. Сохранённые пакеты используются повторно без скачивания.');
    fireEvent.click(button('Рекомендуемые'));
    expect(selectionCount()).toContain('Выбрано: 5');
    expect(note()).toBeUndefined();
  });

  it('lists 80 matching skills at a time and starts again at 80 when the filters change', async () => {
    const many = Array.from({ length: 200 }, (_, i) =>
      card(`s${i}`, `Навык ${i}`, { group: i % 2 === 0 ? 'Чётные' : '' }),
    );
    await show();
    fireEvent.click(button('Выбрать навыки вручную'));
    await answerCatalog(many);
    expect(listedLabels()).toHaveLength(80);
    fireEvent.click(button('Показать ещё (120)'));
    expect(listedLabels()).toHaveLength(160);
    fireEvent.click(button('Показать ещё (40)'));
    expect(listedLabels()).toHaveLength(200);
    expect(screen.queryByRole('button', { name: /Показать ещё/ })).toBeNull();

    fireEvent.change(screen.getByLabelText('Найти навык'), { target: { value: 'навык 1' } });
    // "Навык 1", "Навык 10".."19" and "Навык 100".."199".
    expect(listedLabels()).toHaveLength(80);
    expect(button('Показать ещё (31)')).toBeDefined();

    const area = screen.getByLabelText('Область навыков') as HTMLSelectElement;
    expect([...area.options].map((o) => o.textContent)).toEqual(['Все области · 200', 'Чётные', 'Другие']);
    fireEvent.change(area, { target: { value: 'Другие' } });
    expect(listedLabels()).toHaveLength(56);
    expect(listedLabels().every((l) => Number(l!.split(' ')[1]) % 2 === 1)).toBe(true);
  });

  it('shows a catalog failure, keeps saving off and leaves the introduction working', async () => {
    await show();
    await finish(pending('onboarding_catalog')[0], { error: 'команда пока недоступна: onboarding_catalog' });
    expect(errorLine()).toBe('команда пока недоступна: onboarding_catalog');
    expect(button('Обсудить с помощником').disabled).toBe(false);
    fireEvent.click(button('Выбрать навыки вручную'));
    expect(screen.queryByText('Загружаю каталог навыков…')).toBeNull();
    expect(button('Сохранить навыки (5)').disabled).toBe(true);
  });

  it('counts selected ids the catalog lacks but does not send them', async () => {
    const { onDone } = await show(snapshot({ enabled_skills: ['contracts', 'gone', 'xlsx'] }));
    fireEvent.click(button('Выбрать навыки вручную'));
    await answerCatalog();
    fireEvent.click(button('Сохранить навыки (3)'));
    expect(pending('onboarding_finish')[0].args).toEqual({
      profile: { name: '', domain: '', about: '' },
      selected: ['contracts', 'xlsx'],
    });
    await finish(pending('onboarding_finish')[0], { value: snapshot({ onboarding_complete: true }) });
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});

describe('skills set-up: the introduction', () => {
  it.each([
    ['before the catalog', false, ['xlsx', 'docx', 'pdf', 'research', 'verification', 'frontend-design', 'code-review', 'brainstorming']],
    ['after the catalog', true, ['xlsx', 'docx', 'pdf', 'research', 'verification', 'frontend-design', 'code-review', 'brainstorming']],
  ])('choosing "Разработка" %s recommends the defaults and its extras', async (_name, loaded, expected) => {
    await show();
    if (loaded) await answerCatalog();
    fireEvent.change(screen.getByLabelText('Область работы'), { target: { value: 'Разработка' } });
    fireEvent.click(button('Выбрать навыки вручную'));
    if (!loaded) await answerCatalog();
    expect(selectionCount()).toContain(`Выбрано: ${expected.length}`);
    fireEvent.click(button(`Сохранить навыки (${expected.length})`));
    // Only the catalog's ids travel; the extras are not in this catalog.
    expect(pending('onboarding_finish')[0].args!.selected).toEqual(expected.filter((id) => CATALOG.some((c) => c.id === id)));
    expect((pending('onboarding_finish')[0].args!.profile as { domain: string }).domain).toBe('Разработка');
  });

  it('talks with the assistant, sending the history before each exchange and growing the profile', async () => {
    await show(snapshot({ profile: { name: 'Аня', domain: 'Аналитика', about: 'Отчёты' } }));
    await answerCatalog();
    expect(replyBox()).toBeNull();

    const first = await exchange(null, { message: 'Какие **данные** вы сводите?', recommended: [], ready: false });
    expect(first).toEqual({
      profile: { name: 'Аня', domain: 'Аналитика', about: 'Отчёты' },
      message: 'Давайте познакомимся. Помоги подобрать навыки под мою работу и проекты.',
      history: [],
    });
    expect(conversation()).toEqual([
      ['setup-user', 'Давайте познакомимся. Помоги подобрать навыки под мою работу и проекты.'],
      ['setup-assistant', 'Какие данные вы сводите?'],
    ]);
    expect(document.querySelector('.setup-assistant strong')?.textContent).toBe('данные');
    // The opening text is no answer of the user's: the profile stays.
    expect((screen.getByLabelText('Ваши проекты и типичные задачи') as HTMLTextAreaElement).value).toBe('Отчёты');
    expect(button('Ответить').disabled).toBe(true);
    fireEvent.change(replyBox()!, { target: { value: '   ' } });
    expect(button('Ответить').disabled).toBe(true);

    const second = await exchange('  Выгрузки из 1С  ', { message: 'Понял.', recommended: ['contracts', 'unknown'], ready: false });
    expect(second!.message).toBe('Выгрузки из 1С');
    expect(second!.history).toEqual([
      { role: 'user', content: 'Давайте познакомимся. Помоги подобрать навыки под мою работу и проекты.' },
      { role: 'assistant', content: 'Какие **данные** вы сводите?' },
    ]);
    expect(replyBox()!.value).toBe('');
    expect((screen.getByLabelText('Ваши проекты и типичные задачи') as HTMLTextAreaElement).value).toBe(
      'Отчёты\nКакие **данные** вы сводите?\nОтвет: Выгрузки из 1С',
    );

    // Recommendations outside the catalog leave the selection alone.
    const third = await exchange('Ещё договоры', { message: 'Хорошо.', recommended: ['nowhere'], ready: false });
    expect(third!.history as unknown[]).toHaveLength(4);
    const fourth = await exchange('Всё', { message: 'Готово.', recommended: [], ready: false });
    expect(fourth!.history as unknown[]).toHaveLength(6);

    expect(conversation()).toHaveLength(8);
    expect(replyBox()).toBeNull();
    expect(queryButton('Ответить')).toBeNull();
    fireEvent.click(button('Перейти к навыкам'));
    expect(selectionCount()).toContain('Выбрано: 1');
    expect(checkbox('Договоры').checked).toBe(true);
    expect(checkbox('Договоры').closest('label')!.querySelector('.recommended')).not.toBeNull();
    expect(checkbox('Таблицы Excel').closest('label')!.querySelector('.recommended')).toBeNull();

    // The history survives a trip back to the introduction.
    fireEvent.click(button('Назад'));
    expect(conversation()).toHaveLength(8);
  });

  it('moves on to the skills when the assistant is ready', async () => {
    await show();
    await answerCatalog();
    await exchange(null, { message: 'Выбирайте.', recommended: ['ifrs', 'ifrs', 'xlsx'], ready: true });
    expect(title()).toBe('Выберите навыки под вашу работу');
    expect(selectionCount()).toContain('Выбрано: 2');
    expect(checkbox('Отчётность МСФО').checked).toBe(true);
  });

  it.each([
    'Помощник знакомства ещё не включён на ULVO. Можно выбрать навыки вручную.',
    'Не удалось получить ответ ULVO. Повторите или выберите навыки вручную.',
    'Некорректный ответ помощника',
  ])('shows the assistant failure "%s" and lets the user try again', async (text) => {
    await show();
    await answerCatalog();
    await exchange(null, { message: 'Вопрос?' });
    fireEvent.change(replyBox()!, { target: { value: 'мой ответ' } });
    fireEvent.click(button('Ответить'));
    expect(button('Помощник отвечает…').disabled).toBe(true);
    expect(replyBox()!.disabled).toBe(true);
    expect(button('Выбрать навыки вручную').disabled).toBe(true);
    // A second click while the assistant answers starts nothing.
    fireEvent.click(button('Помощник отвечает…'));
    expect(pending('onboarding_chat')).toHaveLength(1);

    await finish(pending('onboarding_chat')[0], { error: text });
    expect(errorLine()).toBe(text);
    expect(conversation()).toHaveLength(2);
    expect(replyBox()!.value).toBe('мой ответ');
    expect(replyBox()!.disabled).toBe(false);
    expect(button('Ответить').disabled).toBe(false);

    fireEvent.click(button('Ответить'));
    expect(errorLine()).toBeNull();
    expect((pending('onboarding_chat')[0].args!.history as unknown[]).length).toBe(2);
  });
});

describe('skills set-up: the error line and the stages', () => {
  const NO_ANSWER = 'Не удалось получить ответ ULVO. Повторите или выберите навыки вручную.';
  const BUSY = 'Дождитесь завершения задач перед настройкой навыков';

  it.each([
    [
      'a talk failure, when the user picks by hand',
      async () => {
        await answerCatalog();
        fireEvent.click(button('Обсудить с помощником'));
        await finish(pending('onboarding_chat')[0], { error: NO_ANSWER });
        return NO_ANSWER;
      },
      'Выбрать навыки вручную',
    ],
    [
      'a finish failure, when the user goes back',
      async () => {
        fireEvent.click(button('Выбрать навыки вручную'));
        await answerCatalog();
        fireEvent.click(button('Сохранить навыки (5)'));
        await finish(pending('onboarding_finish')[0], { error: BUSY });
        return BUSY;
      },
      'Назад',
    ],
  ])('clears %s', async (_name, fail, leave) => {
    await show();
    const text = await fail();
    expect(errorLine()).toBe(text);
    fireEvent.click(button(leave));
    expect(errorLine()).toBeNull();
  });

  // A finish that failed may have failed for the folder: the way to another one is offered with it,
  // and only with it (a talk that failed has nothing to do with the folder).
  it('offers another folder with a failed finish only, handing over its text', async () => {
    const refused = 'Служебная папка «/w/.kestrune» — символическая ссылка…';
    const onChooseFolder = vi.fn();
    render(<SkillsSetup status={snapshot()} onDone={() => {}} onChooseFolder={onChooseFolder} />);
    await act(async () => {
      await Promise.resolve();
    });
    await answerCatalog();
    fireEvent.click(button('Обсудить с помощником'));
    await finish(pending('onboarding_chat')[0], { error: NO_ANSWER });
    expect(errorLine()).toBe(NO_ANSWER);
    expect(queryButton('Выбрать другую папку')).toBeNull();

    fireEvent.click(button('Выбрать навыки вручную'));
    fireEvent.click(button('Сохранить навыки (5)'));
    await finish(pending('onboarding_finish')[0], { error: refused });
    expect(errorLine()).toBe(refused);
    fireEvent.click(button('Выбрать другую папку'));
    expect(onChooseFolder).toHaveBeenCalledWith(refused);
    // Gone with the error it came with.
    fireEvent.click(button('Назад'));
    expect(queryButton('Выбрать другую папку')).toBeNull();
  });

  it('asks for the catalog again and drops an old failure once another folder was chosen', async () => {
    const view = await show();
    await finish(pending('onboarding_catalog')[0], { error: 'каталог недоступен' });
    expect(errorLine()).toBe('каталог недоступен');
    view.rerender(<SkillsSetup status={snapshot({ workspace: '/other' })} onDone={() => {}} />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(errorLine()).toBeNull();
    expect(pending('onboarding_catalog')).toHaveLength(1);
  });

  it('keeps a catalog failure on both stages, as the reason nothing can be saved', async () => {
    await show();
    await finish(pending('onboarding_catalog')[0], { error: 'каталог недоступен' });
    fireEvent.click(button('Выбрать навыки вручную'));
    expect(errorLine()).toBe('каталог недоступен');
    fireEvent.click(button('Назад'));
    expect(errorLine()).toBe('каталог недоступен');
  });
});

describe('skills set-up: a skills folder the program passed over', () => {
  it('says what was found with the way out, on the skills stage only while the status says so', async () => {
    const problem =
      'Служебная папка .kestrune: «/w/.kestrune/skills» — символическая ссылка, программа по ней не переходит. Уберите её в корзину и повторите.';
    const view = await show(snapshot({ onboarding_complete: true }, { skills: { loaded: true, count: 0, problem } }));
    fireEvent.click(button('Выбрать навыки вручную'));
    expect(screen.getByRole('alert').textContent).toBe(problem);
    expect(queryButton('Убрать в корзину')).not.toBeNull();
    view.rerender(
      <SkillsSetup status={snapshot({ onboarding_complete: true }, { skills: { loaded: true, count: 5 } })} onDone={() => {}} />,
    );
    expect(screen.queryByText(problem)).toBeNull();
  });
});

describe('skills set-up: a profile file the program cannot read', () => {
  const at = (name: string) =>
    `Служебная папка .kestrune: «/w/.kestrune/${name}» — нет прав на чтение или запись: это папка или файл другого пользователя (например, программу однажды запустили от root) или доступ к нему закрыт. Верните себе права на него или уберите его и повторите.`;

  it('says it above the profile with the way out, and asks for the status again once it is taken', async () => {
    const problem = at('USER.md');
    const refreshStatus = vi.fn();
    const view = render(
      <SkillsSetup
        status={snapshot({ onboarding_complete: true }, { memory: { global: 0, workspace: 0, problem } })}
        onDone={() => {}}
        refreshStatus={refreshStatus}
      />,
    );
    expect(title()).toBe('Давайте познакомимся');
    expect(screen.getByRole('alert').textContent).toBe(problem);
    fireEvent.click(button('Убрать в корзину'));
    const [clear] = pending('hidden_entry_clear');
    expect(clear.args).toEqual({ path: '/w/.kestrune/USER.md' });
    await finish(clear, { value: 'Перенесено в корзину.' });
    expect(refreshStatus).toHaveBeenCalledTimes(1);
    view.rerender(
      <SkillsSetup status={snapshot({ onboarding_complete: true }, { memory: { global: 0, workspace: 0 } })} onDone={() => {}} />,
    );
    expect(screen.queryByText(problem)).toBeNull();
  });

  it('leaves the memory file\'s own problem to the memory dialog', async () => {
    await show(snapshot({ onboarding_complete: true }, { memory: { global: 0, workspace: 0, problem: at('memory.md') } }));
    expect(screen.queryByText(at('memory.md'))).toBeNull();
    expect(queryButton('Убрать в корзину')).toBeNull();
  });
});

describe('skills set-up: a reply the profile text cannot take in', () => {
  const fitNotice = () => document.querySelector('.setup-fit')?.textContent ?? null;
  const about = () => (screen.getByLabelText('Ваши проекты и типичные задачи') as HTMLTextAreaElement).value;

  const longQuestion = `Понял. ${'Какие отчёты вы готовите? '.repeat(70)}`;

  it.each([
    [
      'only its start fits',
      3970,
      'Понял. Какие отчёты?',
      'В поле «Ваши проекты и типичные задачи» помещается 4000 знаков: из этого ответа туда войдёт только начало. Помощник получит ответ целиком.',
    ],
    [
      'nothing of it fits after a long question, though the field is far from full',
      2204,
      longQuestion,
      'В поле «Ваши проекты и типичные задачи» помещается 4000 знаков: после вопроса помощника места для этого ответа там не останется. Помощник получит ответ целиком.',
    ],
    [
      'the field is full',
      4000,
      'Понял. Какие отчёты?',
      'Поле «Ваши проекты и типичные задачи» заполнено до предела в 4000 знаков: этот ответ получит помощник, но в поле он не войдёт.',
    ],
  ])('says so under the reply box while it is typed, when %s', async (_name, length, question, notice) => {
    await show(snapshot({ profile: { name: '', domain: '', about: 'а'.repeat(length) } }));
    await answerCatalog();
    await exchange(null, { message: question });
    expect(fitNotice()).toBe('');
    expect(replyBox()!.getAttribute('aria-describedby')).toBeNull();

    fireEvent.change(replyBox()!, { target: { value: '   ' } });
    expect(fitNotice()).toBe('');
    fireEvent.change(replyBox()!, { target: { value: 'Квартальные' } });
    const shown = document.querySelector('.setup-fit')!;
    expect(shown.textContent).toBe(notice);
    expect(shown.getAttribute('role')).toBe('status');
    expect(replyBox()!.getAttribute('aria-describedby')).toBe(shown.id);

    // The whole reply still goes to the assistant; the profile keeps its first 4000 characters
    // and none of the reply.
    const args = await exchange('Квартальные', { message: 'Ещё вопрос?' });
    expect(args!.message).toBe('Квартальные');
    expect([...about()]).toHaveLength(4000);
    expect(about().startsWith('а'.repeat(length))).toBe(true);
    expect(about().includes('Ответ: К')).toBe(notice.includes('только начало'));
  });

  it('stays silent while the reply fits whole', async () => {
    await show(snapshot({ profile: { name: '', domain: '', about: 'а'.repeat(3900) } }));
    await answerCatalog();
    await exchange(null, { message: 'Какие отчёты?' });
    fireEvent.change(replyBox()!, { target: { value: 'Квартальные' } });
    expect(fitNotice()).toBe('');
  });
});

describe('skills set-up: a reply longer than the box takes', () => {
  const CUT = 'В ответ помещается 2000 знаков: остальное в него не вошло, и помощник этого не получит.';
  const cutNotice = () => document.querySelector('.setup-cut')?.textContent ?? null;
  const describedBy = () => (replyBox()!.getAttribute('aria-describedby') ?? '').split(' ').filter((id) => id !== '');

  it('keeps its first 2000 characters and says so under the box until an edit goes in whole', async () => {
    await show();
    await answerCatalog();
    await exchange(null, { message: 'Чем вы занимаетесь?' });
    expect(cutNotice()).toBe('');

    // A paste of 2000 characters goes in whole, without a word.
    fireEvent.change(replyBox()!, { target: { value: 'б'.repeat(2000) } });
    expect(cutNotice()).toBe('');
    fireEvent.change(replyBox()!, { target: { value: '' } });

    // A longer paste keeps its start, and the box says what became of the rest.
    const pasted = `${'в'.repeat(1990)}ХВОСТ-НЕ-ВОШЁЛ-${'г'.repeat(500)}`;
    fireEvent.change(replyBox()!, { target: { value: pasted } });
    expect(replyBox()!.value).toBe(pasted.slice(0, 2000));
    const shown = document.querySelector('.setup-cut')!;
    expect(shown.textContent).toBe(CUT);
    expect(shown.getAttribute('role')).toBe('status');
    expect(describedBy()).toEqual([shown.id]);

    // Typing on into the full box is cut too; the notice stays.
    fireEvent.change(replyBox()!, { target: { value: `${replyBox()!.value}д` } });
    expect(replyBox()!.value).toBe(pasted.slice(0, 2000));
    expect(cutNotice()).toBe(CUT);

    // An edit that goes in whole (here: the end deleted) ends the notice.
    fireEvent.change(replyBox()!, { target: { value: pasted.slice(0, 1500) } });
    expect(cutNotice()).toBe('');
    expect(replyBox()!.getAttribute('aria-describedby')).toBeNull();

    // What is sent is what the box holds; the next reply starts without the notice.
    const args = await exchange(pasted, { message: 'Ещё вопрос?' });
    expect(args!.message).toBe(pasted.slice(0, 2000));
    expect(replyBox()!.value).toBe('');
    expect(cutNotice()).toBe('');
  });

  it('says it beside the profile notice when both apply', async () => {
    await show(snapshot({ profile: { name: '', domain: '', about: 'а'.repeat(4000) } }));
    await answerCatalog();
    await exchange(null, { message: 'Чем вы занимаетесь?' });
    fireEvent.change(replyBox()!, { target: { value: 'е'.repeat(2500) } });
    const cut = document.querySelector('.setup-cut')!;
    const fit = document.querySelector('.setup-fit')!;
    expect(cut.textContent).toBe(CUT);
    expect(fit.textContent).toContain('заполнено до предела');
    expect(describedBy()).toEqual([cut.id, fit.id]);
  });
});

describe('skills set-up: finishing', () => {
  it('installs with a progress line and hands the answered status on', async () => {
    const { onDone } = await show(snapshot({ profile: { name: 'Аня', domain: '', about: '' }, enabled_skills: ['xlsx'] }));
    fireEvent.click(button('Выбрать навыки вручную'));
    await answerCatalog();
    fireEvent.click(checkbox('Договоры'));
    fireEvent.change(screen.getByLabelText('Что Kestrune запомнит о вашей работе'), { target: { value: 'Юрист' } });
    // A report left over from before the save is not shown.
    await emitProgress({ done: 9, total: 9 });
    fireEvent.click(button('Сохранить навыки (2)'));

    const [call] = pending('onboarding_finish');
    expect(call.args).toEqual({ profile: { name: 'Аня', domain: '', about: 'Юрист' }, selected: ['xlsx', 'contracts'] });
    expect(button('Подготавливаю навыки…').disabled).toBe(true);
    expect(button('Назад').disabled).toBe(true);
    expect(checkbox('Договоры').disabled).toBe(true);
    expect(screen.queryByText(/Подготовка навыков/)).toBeNull();

    await emitProgress({ done: 0, total: 3 });
    expect(screen.getByText('Подготовка навыков: 0 из 3').getAttribute('role')).toBe('status');
    await emitProgress({ done: 2, total: 3 });
    await emitProgress({ done: 1, total: 3 });
    expect(screen.getByText('Подготовка навыков: 2 из 3')).toBeDefined();

    const answered = snapshot({ onboarding_complete: true, enabled_skills: ['xlsx', 'contracts'] });
    await finish(call, { value: answered });
    expect(onDone).toHaveBeenCalledWith(answered);
  });

  it('keeps the selection and the profile after a failed finish and saves again', async () => {
    const { onDone } = await show(snapshot(), true);
    fireEvent.click(button('Выбрать навыки вручную'));
    await answerCatalog();
    fireEvent.click(checkbox('Отчётность МСФО'));
    fireEvent.click(button('Сохранить навыки (6)'));
    expect(button('Вернуться без изменений').disabled).toBe(true);
    await emitProgress({ done: 0, total: 1 });

    await finish(pending('onboarding_finish')[0], { error: 'Дождитесь завершения задач перед настройкой навыков' });
    expect(errorLine()).toBe('Дождитесь завершения задач перед настройкой навыков');
    expect(onDone).not.toHaveBeenCalled();
    expect(checkbox('Отчётность МСФО').checked).toBe(true);
    expect(checkbox('Отчётность МСФО').disabled).toBe(false);
    expect(screen.queryByText(/Подготовка навыков/)).toBeNull();
    expect(button('Вернуться без изменений').disabled).toBe(false);

    fireEvent.click(button('Сохранить навыки (6)'));
    expect(errorLine()).toBeNull();
    expect(pending('onboarding_finish')[0].args!.selected).toEqual([
      'xlsx',
      'docx',
      'pdf',
      'research',
      'verification',
      'ifrs',
    ]);
  });
});

describe('skills set-up: the limits count characters', () => {
  const emoji = (n: number) => '😀'.repeat(n);
  it.each([
    ['the name', () => screen.getByLabelText('Как к вам обращаться?'), 120],
    ['the projects', () => screen.getByLabelText('Ваши проекты и типичные задачи'), 4000],
  ])('%s takes its limit in emoji and no more', async (_name, field, limit) => {
    await show();
    const input = field() as HTMLInputElement | HTMLTextAreaElement;
    fireEvent.change(input, { target: { value: emoji(limit) } });
    expect([...input.value]).toHaveLength(limit);
    fireEvent.change(input, { target: { value: emoji(limit + 5) } });
    expect(input.value).toBe(emoji(limit));
  });
});

describe('skills set-up: the frame', () => {
  it('leaves through the cancel link without any call, and offers it only when given', async () => {
    const { onCancel, unmount } = await show(snapshot({ onboarding_complete: true }), true);
    fireEvent.change(screen.getByLabelText('Как к вам обращаться?'), { target: { value: 'Аня' } });
    fireEvent.click(button('Вернуться без изменений'));
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(calls.map((c) => c.cmd)).toEqual(['onboarding_catalog']);
    unmount();
    expect(unlistened).toBe(1);

    await show();
    expect(queryButton('Вернуться без изменений')).toBeNull();
  });

  it.each([
    [{ state: 'running', pct: 42 }, 'Python ещё распаковывается (42%). Настройку можно пройти сейчас, запуск задач станет доступен после подготовки.'],
    [{ state: 'done', pct: 100 }, null],
    [null, null],
  ])('with Python set-up %j shows the notice %j', async (py_setup, notice) => {
    await show(snapshot({}, { py_setup }));
    expect(document.querySelector('.skill-setup .preparing')?.textContent ?? null).toBe(notice === null ? null : `!${notice}`);
  });

  it('survives a snapshot without a configuration', async () => {
    await show({} as Status);
    expect(title()).toBe('Давайте познакомимся');
    expect((screen.getByLabelText('Область работы') as HTMLSelectElement).value).toBe('');
  });
});
