import { describe, expect, it } from 'vitest';
import {
  DEFAULT_STARTER_SKILLS,
  OPENING_MESSAGE,
  appendExchange,
  catalogGroups,
  downloadBytes,
  extendAbout,
  filterSkills,
  formatMebibytes,
  inCatalog,
  initialProfile,
  initialSelection,
  nextProgress,
  readCatalog,
  readChatAnswer,
  readProgress,
  recommendForArea,
  replyFit,
  type StarterSkill,
} from '../../src/screens/skillsSetupModel';
import type { Config } from '../../src/status';

function skill(id: string, extra: Partial<StarterSkill> = {}): StarterSkill {
  return { id, label: id, description: '', group: '', bundled: false, installed: false, size: null, ...extra };
}

describe('recommendForArea', () => {
  const accounting = Array.from({ length: 10 }, (_, i) => skill(`acc-${i}`, { group: 'Бухгалтерия' }));
  const catalog = [
    skill('xlsx', { group: 'Бухгалтерия' }),
    skill('dwg', { group: 'CAD и строительство' }),
    ...accounting,
    skill('stats', { group: 'Аналитика' }),
    skill('law', { group: 'Юриспруденция' }),
  ];

  it.each([
    ['Разработка', [], [...DEFAULT_STARTER_SKILLS, 'frontend-design', 'code-review', 'brainstorming']],
    ['Наука и образование', [], [...DEFAULT_STARTER_SKILLS, 'pptx', 'brainstorming']],
    // The group's first eight, counting a default that stays at its first place only.
    ['Бухгалтерия и финансы', catalog, [...DEFAULT_STARTER_SKILLS, ...accounting.slice(0, 7).map((s) => s.id)]],
    ['Строительство и CAD', catalog, [...DEFAULT_STARTER_SKILLS, 'dwg']],
    ['Аналитика', catalog, [...DEFAULT_STARTER_SKILLS, 'stats']],
    ['Юриспруденция', catalog, [...DEFAULT_STARTER_SKILLS, 'law']],
    ['Другое', catalog, [...DEFAULT_STARTER_SKILLS]],
  ])('%s', (area, skills, expected) => {
    expect(recommendForArea(area, skills)).toEqual(expected);
  });
});

describe('extendAbout', () => {
  const asked = appendExchange([], OPENING_MESSAGE, 'Чем вы занимаетесь?');

  it.each([
    ['before any question', '', [], 'сверки', 'О работе:\nОтвет: сверки'],
    ['after a question', 'Бухгалтер', asked, 'сверки из 1С', 'Бухгалтер\nЧем вы занимаетесь?\nОтвет: сверки из 1С'],
    ['trimming the joined text', '  \n', asked, 'отчёты  ', 'Чем вы занимаетесь?\nОтвет: отчёты'],
  ])('%s', (_name, about, history, message, expected) => {
    expect(extendAbout(about, history, message)).toBe(expected);
  });

  it('counts characters, not UTF-16 units, so a text with emoji is not cut early', () => {
    const grown = extendAbout('😀'.repeat(3000), asked, 'ответ');
    expect([...grown]).toHaveLength(3000 + '\nЧем вы занимаетесь?\nОтвет: ответ'.length);
    expect([...extendAbout('😀'.repeat(3999), asked, 'ещё')]).toHaveLength(4000);
  });

  it('cuts the text to 4000 characters, so a full text stays as it was', () => {
    const grown = extendAbout('а'.repeat(3990), asked, 'ответ');
    expect(grown).toHaveLength(4000);
    expect(grown.startsWith(`${'а'.repeat(3990)}\nЧем`)).toBe(true);
    expect(extendAbout(grown, asked, 'ещё ответ')).toBe(grown);
  });
});

describe('replyFit', () => {
  const asked = appendExchange([], OPENING_MESSAGE, 'Чем вы занимаетесь?');
  // What one answer adds before the answer itself: a line break, the question, "Ответ: ".
  const head = '\nЧем вы занимаетесь?\nОтвет: '.length;
  const longQuestion = appendExchange([], OPENING_MESSAGE, `Расскажите подробнее. ${'Какие отчёты? '.repeat(130)}`);

  it.each([
    ['a short answer to a short text', 'Бухгалтер', asked, 'сверки', 'whole'],
    ['a blank answer', 'а'.repeat(4000), asked, '   ', 'whole'],
    ['an answer that ends exactly at the limit', 'а'.repeat(4000 - head - 5), asked, 'сверк', 'whole'],
    ['one character too many', 'а'.repeat(4000 - head - 5), asked, 'сверки', 'start'],
    ['the blanks around the answer do not count', 'а'.repeat(4000 - head - 5), asked, '  сверк  ', 'whole'],
    ['room for the question and "Ответ: " only', 'а'.repeat(4000 - head), asked, 'сверки', 'none'],
    // A text of 2,204 characters is far from full, but a long question fills the rest of the room.
    ['a long question after a text half full', 'а'.repeat(2204), longQuestion, 'сверки', 'none'],
    ['a text one character short of full', 'а'.repeat(3999), asked, 'сверки', 'none'],
    ['a full text', 'а'.repeat(4000), asked, 'сверки', 'full'],
    ['characters, not UTF-16 units', '😀'.repeat(3000), asked, 'сверки', 'whole'],
  ] as const)('%s', (_name, about, history, message, expected) => {
    expect(replyFit(about, history, message)).toBe(expected);
    // The notice agrees with what the profile text really takes in.
    const grown = extendAbout(about, history, message.trim());
    if (expected === 'whole') expect(grown.endsWith(message.trim())).toBe(true);
    else expect(grown.endsWith(message.trim())).toBe(false);
  });
});

describe('nextProgress', () => {
  it.each([
    ['the first report', null, { done: 0, total: 3 }, { done: 0, total: 3 }],
    ['a newer report', { done: 1, total: 3 }, { done: 2, total: 3 }, { done: 2, total: 3 }],
    ['a late older report', { done: 2, total: 3 }, { done: 1, total: 3 }, { done: 2, total: 3 }],
    ['a new installation with fewer packages', { done: 3, total: 3 }, { done: 0, total: 1 }, { done: 0, total: 1 }],
  ])('keeps the right one after %s', (_name, kept, incoming, expected) => {
    expect(nextProgress(kept, incoming)).toEqual(expected);
  });

  it.each([
    [{ done: 1, total: 2, extra: true }, { done: 1, total: 2 }],
    [{ done: 1 }, null],
    [{ done: '1', total: 2 }, null],
    [null, null],
  ])('reads %j as %j', (payload, expected) => {
    expect(readProgress(payload)).toEqual(expected);
  });
});

describe('readCatalog', () => {
  it('reads the cards, keeping the first of a repeated id and skipping entries without an id', () => {
    const read = readCatalog({
      skills: [
        { id: 'xlsx', label: 'Таблицы Excel', description: 'd', group: 'Базовые', source: 'Kestrune', bundled: true, installed: false, package: null },
        { id: 'stats', label: 'Статистика', group: 'Аналитика', bundled: false, installed: true, package: { url: 'u', sha256: 'h', size: 2048 } },
        { id: 'xlsx', label: 'second' },
        { label: 'no id' },
        'junk',
      ],
      source: 's3',
      message: 'Базовый набор уже в приложении.',
    });
    expect(read.message).toBe('Базовый набор уже в приложении.');
    expect(read.skills).toEqual([
      { id: 'xlsx', label: 'Таблицы Excel', description: 'd', group: 'Базовые', bundled: true, installed: false, size: null },
      { id: 'stats', label: 'Статистика', description: '', group: 'Аналитика', bundled: false, installed: true, size: 2048 },
    ]);
  });

  it.each([null, [], 'text', { skills: 'none' }])('reads %j as an empty catalog', (answer) => {
    expect(readCatalog(answer)).toEqual({ skills: [], message: '' });
  });
});

describe('readChatAnswer', () => {
  it.each([
    [{ message: 'Привет', recommended: ['pdf', 3, 'xlsx'], ready: true }, { message: 'Привет', recommended: ['pdf', 'xlsx'], ready: true }],
    [{ message: 'Привет', ready: 'yes' }, { message: 'Привет', recommended: [], ready: false }],
    [null, { message: '', recommended: [], ready: false }],
    ['just text', { message: '', recommended: [], ready: false }],
  ])('%j', (answer, expected) => {
    expect(readChatAnswer(answer)).toEqual(expected);
  });
});

describe('starting values', () => {
  it.each([
    ['a stored profile and skills', { profile: { name: 'Аня', domain: 'Аналитика', about: 'a' }, enabled_skills: ['pdf'] }, { name: 'Аня', domain: 'Аналитика', about: 'a' }, ['pdf']],
    ['no profile and no skills', { profile: null, enabled_skills: [] }, { name: '', domain: '', about: '' }, [...DEFAULT_STARTER_SKILLS]],
    ['a partial profile', { profile: { name: 'Аня' } as Config['profile'] }, { name: 'Аня', domain: '', about: '' }, [...DEFAULT_STARTER_SKILLS]],
    ['no configuration', undefined, { name: '', domain: '', about: '' }, [...DEFAULT_STARTER_SKILLS]],
  ])('%s', (_name, config, profile, selection) => {
    expect(initialProfile(config as Partial<Config> | undefined)).toEqual(profile);
    expect(initialSelection(config as Partial<Config> | undefined)).toEqual(selection);
  });
});

describe('skills filter', () => {
  const catalog = [
    skill('xlsx', { label: 'Таблицы Excel', group: 'Базовые' }),
    skill('pdf', { label: 'PDF и сканы', description: 'OCR страниц', group: 'Базовые' }),
    skill('mine', { label: 'Мой навык' }),
    skill('ifrs', { label: 'МСФО', group: 'Бухгалтерия' }),
  ];

  it('lists groups in order of first appearance, a missing group as "Другие"', () => {
    expect(catalogGroups(catalog)).toEqual(['Базовые', 'Другие', 'Бухгалтерия']);
  });

  it.each([
    ['', '', ['xlsx', 'pdf', 'mine', 'ifrs']],
    ['ТАБЛИЦ', '', ['xlsx']],
    ['ocr', '', ['pdf']],
    ['IFRS', '', ['ifrs']],
    ['бухгалтерия', '', ['ifrs']],
    ['', 'Другие', ['mine']],
    ['p', 'Базовые', ['pdf']],
    ['нет такого', '', []],
  ])('search %j in area %j', (search, area, ids) => {
    expect(filterSkills(catalog, search, area).map((s) => s.id)).toEqual(ids);
  });
});

describe('selection and download size', () => {
  const catalog = [
    skill('xlsx', { bundled: true }),
    skill('have', { installed: true, size: 5 * 1048576 }),
    skill('a', { size: 1048576 }),
    skill('b', { size: 524288 }),
    skill('c'),
  ];

  it.each([
    [['xlsx', 'have'], null],
    [['c'], null],
    [['a'], 1048576],
    [['a', 'b', 'have', 'gone'], 1572864],
  ])('%j downloads %j bytes', (selected, bytes) => {
    expect(downloadBytes(catalog, selected)).toBe(bytes);
  });

  it.each([
    [1572864, '1,5'],
    [0, '0,0'],
    [16 * 1048576, '16,0'],
    [104858, '0,1'],
  ])('%d bytes read %s МБ', (bytes, text) => {
    expect(formatMebibytes(bytes)).toBe(text);
  });

  it('keeps only the selected ids that the catalog holds, in selection order', () => {
    expect(inCatalog(['c', 'gone', 'xlsx'], catalog)).toEqual(['c', 'xlsx']);
  });
});
