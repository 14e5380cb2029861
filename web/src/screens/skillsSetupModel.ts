// The skills set-up's data rules, kept apart from the screen so they can be tested on their own:
// reading the back-end's answers, the starting profile and selection, the recommendations for a
// work area, the conversation history and how it grows the profile text, the skills filter and
// the download estimate.

import type { Config, Profile } from '../status';
import { charCount, takeChars } from '../text';

export const DEFAULT_STARTER_SKILLS: readonly string[] = ['xlsx', 'docx', 'pdf', 'research', 'verification'];

export const WORK_AREAS: readonly string[] = [
  'Бухгалтерия и финансы',
  'Документы и управление',
  'Юриспруденция',
  'Строительство и CAD',
  'Продукты и управление',
  'Аналитика',
  'Наука и образование',
  'Разработка',
  'Другое',
];

/** Catalog groups whose names differ from the work area they serve. */
const AREA_GROUPS: Readonly<Record<string, string>> = {
  'Бухгалтерия и финансы': 'Бухгалтерия',
  'Документы и управление': 'Документы и PDF',
  'Строительство и CAD': 'CAD и строительство',
};

const AREA_EXTRAS: Readonly<Record<string, readonly string[]>> = {
  Разработка: ['frontend-design', 'code-review', 'brainstorming'],
  'Наука и образование': ['pptx', 'brainstorming'],
};

/** The group name under which skills without a group are filtered. */
export const NO_GROUP = 'Другие';

/** What the first exchange sends, and any exchange whose reply is blank. */
export const OPENING_MESSAGE = 'Давайте познакомимся. Помоги подобрать навыки под мою работу и проекты.';

/** The conversation holds at most this many entries: four exchanges. */
export const MAX_HISTORY = 8;
export const REPLY_LIMIT = 2000;
export const NAME_LIMIT = 120;
export const ABOUT_LIMIT = 4000;
/** How many matching skills are listed at first, and how many more each "show more" adds. */
export const PAGE_SIZE = 80;

const LOCALE = 'ru';
const MIB = 1024 * 1024;

export interface StarterSkill {
  id: string;
  label: string;
  description: string;
  group: string;
  bundled: boolean;
  installed: boolean;
  /** Size of the package in bytes; null when the skill has no package. */
  size: number | null;
}

export interface HistoryEntry {
  role: 'user' | 'assistant';
  content: string;
}

export interface ChatAnswer {
  message: string;
  recommended: string[];
  ready: boolean;
}

export interface Progress {
  done: number;
  total: number;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function count(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
}

function readSkill(value: unknown): StarterSkill | null {
  if (!isObject(value) || typeof value.id !== 'string' || value.id === '') return null;
  const pkg = isObject(value.package) ? value.package : null;
  return {
    id: value.id,
    label: text(value.label) || value.id,
    description: text(value.description),
    group: text(value.group),
    bundled: value.bundled === true,
    installed: value.installed === true,
    size: pkg ? count(pkg.size) : null,
  };
}

/** The cards and the note of an `onboarding_catalog` answer; entries without an id and repeated ids are dropped. */
export function readCatalog(answer: unknown): { skills: StarterSkill[]; message: string } {
  if (!isObject(answer)) return { skills: [], message: '' };
  const skills: StarterSkill[] = [];
  const seen = new Set<string>();
  for (const entry of Array.isArray(answer.skills) ? answer.skills : []) {
    const skill = readSkill(entry);
    if (!skill || seen.has(skill.id)) continue;
    seen.add(skill.id);
    skills.push(skill);
  }
  return { skills, message: text(answer.message) };
}

/** The parts of the assistant's answer the screen acts on; anything missing reads as empty. */
export function readChatAnswer(answer: unknown): ChatAnswer {
  if (!isObject(answer)) return { message: '', recommended: [], ready: false };
  const recommended = Array.isArray(answer.recommended)
    ? answer.recommended.filter((id): id is string => typeof id === 'string')
    : [];
  return { message: text(answer.message), recommended, ready: answer.ready === true };
}

/** A "skill_install" payload, or null when it does not carry both counts. */
export function readProgress(payload: unknown): Progress | null {
  if (!isObject(payload)) return null;
  const done = count(payload.done);
  const total = count(payload.total);
  return done === null || total === null ? null : { done, total };
}

/** The progress to keep: the newer report, unless it is an older report of the same installation arriving late. */
export function nextProgress(kept: Progress | null, incoming: Progress): Progress {
  if (kept && kept.total === incoming.total && kept.done > incoming.done) return kept;
  return incoming;
}

/** The profile to edit: the stored one, with missing fields empty. */
export function initialProfile(config: Partial<Config> | null | undefined): Profile {
  const profile: unknown = config?.profile;
  const stored = isObject(profile) ? profile : null;
  return { name: text(stored?.name), domain: text(stored?.domain), about: text(stored?.about) };
}

/** The enabled skills when there are any, otherwise the default starter set. */
export function initialSelection(config: Partial<Config> | null | undefined): string[] {
  const stored: unknown = config?.enabled_skills;
  const enabled = Array.isArray(stored) ? stored.filter((id): id is string => typeof id === 'string') : [];
  return enabled.length > 0 ? enabled : [...DEFAULT_STARTER_SKILLS];
}

/** The catalog group that holds the skills of a work area. */
export function areaGroup(area: string): string {
  return AREA_GROUPS[area] ?? area;
}

/** The defaults, then up to eight catalog skills of the area's group, then the area's extras; each id once. */
export function recommendForArea(area: string, catalog: readonly StarterSkill[]): string[] {
  const group = areaGroup(area);
  const fromCatalog = catalog
    .filter((skill) => skill.group === group)
    .slice(0, 8)
    .map((skill) => skill.id);
  return [...new Set([...DEFAULT_STARTER_SKILLS, ...fromCatalog, ...(AREA_EXTRAS[area] ?? [])])];
}

/** The ids of `ids` that the catalog holds, in their own order. */
export function inCatalog(ids: readonly string[], catalog: readonly StarterSkill[]): string[] {
  const known = new Set(catalog.map((skill) => skill.id));
  return ids.filter((id) => known.has(id));
}

/** The history after one exchange. */
export function appendExchange(history: readonly HistoryEntry[], message: string, answer: string): HistoryEntry[] {
  return [...history, { role: 'user', content: message }, { role: 'assistant', content: answer }];
}

/** The profile text and what one answer adds to it, before the limit: all but the answer, then the whole. */
function grownAbout(about: string, history: readonly HistoryEntry[], message: string): { head: string; whole: string } {
  const question = history.length > 0 ? history[history.length - 1].content : 'О работе:';
  const head = `${about}\n${question}\nОтвет: `;
  return { head: head.trimStart(), whole: `${head}${message}`.trim() };
}

/**
 * The profile text grown by one answer: the old text, the assistant's question that the user
 * answered ("О работе:" before any), then the answer. Once the text is full, further answers no
 * longer fit and the earlier text stays as it was.
 */
export function extendAbout(about: string, history: readonly HistoryEntry[], message: string): string {
  return takeChars(grownAbout(about, history, message).whole, ABOUT_LIMIT);
}

/**
 * How much of a reply (blanks around it removed) the profile text takes in: all of it, its start,
 * none of it because the assistant's question that goes in before it fills the rest of the room,
 * or none because the text is already at its limit.
 */
export type ReplyFit = 'whole' | 'start' | 'none' | 'full';

export function replyFit(about: string, history: readonly HistoryEntry[], message: string): ReplyFit {
  if (message.trim() === '') return 'whole';
  const { head, whole } = grownAbout(about, history, message.trim());
  if (charCount(whole) <= ABOUT_LIMIT) return 'whole';
  if (charCount(head) < ABOUT_LIMIT) return 'start';
  return charCount(about) >= ABOUT_LIMIT ? 'full' : 'none';
}

/** What the reply box says about a reply the profile text cannot take in whole; empty when it can. */
export function replyFitNotice(fit: ReplyFit): string {
  switch (fit) {
    case 'start':
      return `В поле «Ваши проекты и типичные задачи» помещается ${ABOUT_LIMIT} знаков: из этого ответа туда войдёт только начало. Помощник получит ответ целиком.`;
    case 'none':
      return `В поле «Ваши проекты и типичные задачи» помещается ${ABOUT_LIMIT} знаков: после вопроса помощника места для этого ответа там не останется. Помощник получит ответ целиком.`;
    case 'full':
      return `Поле «Ваши проекты и типичные задачи» заполнено до предела в ${ABOUT_LIMIT} знаков: этот ответ получит помощник, но в поле он не войдёт.`;
    default:
      return '';
  }
}

/** What the reply box says when an edit (a long paste, typing into a full box) was cut to its limit. */
export const REPLY_CUT_NOTICE = `В ответ помещается ${REPLY_LIMIT} знаков: остальное в него не вошло, и помощник этого не получит.`;

export function groupOf(skill: StarterSkill): string {
  return skill.group === '' ? NO_GROUP : skill.group;
}

/** The catalog's groups in order of first appearance. */
export function catalogGroups(catalog: readonly StarterSkill[]): string[] {
  return [...new Set(catalog.map(groupOf))];
}

/** The skills in the chosen group (all for an empty one) whose texts contain the search text. */
export function filterSkills(catalog: readonly StarterSkill[], search: string, area: string): StarterSkill[] {
  const needle = search.toLocaleLowerCase(LOCALE);
  return catalog.filter((skill) => {
    if (area !== '' && groupOf(skill) !== area) return false;
    if (needle === '') return true;
    const haystack = [skill.label, skill.description, skill.id, skill.group].join(' ').toLocaleLowerCase(LOCALE);
    return haystack.includes(needle);
  });
}

/** Bytes still to download for the selection: packages of selected skills that are neither installed nor bundled; null when there are none. */
export function downloadBytes(catalog: readonly StarterSkill[], selected: readonly string[]): number | null {
  const chosen = new Set(selected);
  let total: number | null = null;
  for (const skill of catalog) {
    if (!chosen.has(skill.id) || skill.installed || skill.bundled || skill.size === null) continue;
    total = (total ?? 0) + skill.size;
  }
  return total;
}

/** Bytes as mebibytes with one decimal and a decimal comma: 1572864 reads "1,5". */
export function formatMebibytes(bytes: number): string {
  return (bytes / MIB).toFixed(1).replace('.', ',');
}
