// The header's pills for Python, skills and memory. Every field may be missing or null in a
// snapshot (an old back-end, a set-up that has not reported yet): each reads as "unknown".
import { memo } from 'react';

import { hiddenFaultPath } from '../HiddenFix';
import { problemPlace, type Status } from '../status';

export interface PillView {
  className: string;
  text: string;
  title: string;
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function pythonPill(status: Status): PillView & { preparing: boolean } {
  const setup = status.py_setup ?? null;
  const state = text(setup?.state);
  if (state === 'running') {
    return {
      preparing: true,
      className: 'pill bad',
      title: 'Kestrune ещё не готов к работе. Дождитесь распаковки Python.',
      text: `! Python: распаковка ${num(setup?.pct)}% — ещё не готов`,
    };
  }
  const python = status.python ?? null;
  const path = text(python?.path);
  const hasPath = path !== '';
  const failed = state === 'error';
  const source = text(python?.source);
  const sourceLabel = source === 'bundled' ? 'встроенный' : source === 'system' ? 'системный' : source;
  return {
    preparing: false,
    className: hasPath && !failed ? 'pill ok' : 'pill bad',
    text: hasPath
      ? `${text(python?.version).replace('Python ', 'Py ')}${source === 'system' ? ' (системный)' : ''}`
      : 'Python: нет',
    title: failed
      ? `Встроенный Python не распаковался: ${text(setup?.message)}`
      : hasPath
        ? `${path} (${sourceLabel})`
        : 'Python не найден — аналитика недоступна',
  };
}

export function skillsPillText(status: Status): string {
  const skills = status.skills;
  if (skills?.loaded !== true) return 'Скилы: загрузка…';
  return `Скилы: ${num(skills.count)}`;
}

/** Why the workspace's skills folder was passed over, "" when it was not; the skills set-up shows it. */
export function skillsProblem(status: Status | null | undefined): string {
  const problem = status?.skills?.problem;
  return typeof problem === 'string' ? problem : '';
}

/**
 * Why the user's profile (.kestrune/USER.md, which every prompt takes in) is left out, "" when it is
 * not: the memory pill says it, and the set-up where the profile is edited shows it with the way out.
 */
export function profileProblem(status: Status | null | undefined): string {
  const problem = text(status?.memory?.problem);
  if (problem === '') return '';
  // Which file the memory problem is about comes as a field; a status without the fields (an older
  // back-end) names it only in its text.
  if (Array.isArray(status?.problem_places)) return problemPlace(status, ['user_file']) !== null ? problem : '';
  const path = hiddenFaultPath(problem);
  return path !== null && /(^|\/)\.kestrune\/USER\.md$/.test(path) ? problem : '';
}

/** The memory dialog's tab that shows the memory pill's problem: the workspace's for its memory file. */
function memoryScopeOf(status: Status): 'global' | 'workspace' {
  if (Array.isArray(status.problem_places)) {
    return problemPlace(status, ['memory']) !== null ? 'workspace' : 'global';
  }
  const problem = text(status.memory?.problem);
  // A memory file whose bytes are not UTF-8 text is named by the read's own failure, not the hidden
  // folder's: the dialog's tab of that file offers its way out.
  const notUtf8 = /^Не удалось прочитать память: файл «(.*)» не в кодировке UTF-8/.exec(problem);
  const path = notUtf8 !== null ? notUtf8[1] : hiddenFaultPath(problem);
  return path !== null && /(^|\/)\.kestrune\/memory\.md$/.test(path) ? 'workspace' : 'global';
}

/** How many skill files or folders the last scan could not take; the skills set-up names them. */
export function skillsPassedOverCount(status: Status | null | undefined): number {
  return num(status?.skills?.passed_over);
}

export function skillsPill(status: Status): { className: string; title: string } {
  const problem = skillsProblem(status);
  if (problem !== '') return { className: 'pill bad skills-pill', title: problem };
  const passed = skillsPassedOverCount(status);
  if (passed > 0) {
    return {
      className: 'pill warn skills-pill',
      title: `В папках навыков есть ошибки (${passed}): не все навыки взяты в список. Что не так и как это исправить — в настройке навыков.`,
    };
  }
  return { className: 'pill skills-pill', title: 'Настроить навыки под вашу работу' };
}

export function memoryPill(status: Status): { className: string; text: string; title: string } {
  const global = num(status.memory?.global);
  const workspace = num(status.memory?.workspace);
  const problem = text(status.memory?.problem);
  return {
    className: problem !== '' ? 'pill bad memory-pill' : 'pill memory-pill',
    text: `Память: ${global + workspace}`,
    title: problem !== '' ? problem : `Общая память: ${global}. Память рабочей папки: ${workspace}`,
  };
}

export interface StatusPillsProps {
  status: Status;
  openSkillsSetup: () => void;
  /** Opens the memory dialog at a scope; absent while the screen has none. */
  openMemory?: (scope: 'global' | 'workspace') => void;
}

export const StatusPills = memo(function StatusPills({ status, openSkillsSetup, openMemory }: StatusPillsProps) {
  const python = pythonPill(status);
  const memory = memoryPill(status);
  const skills = skillsPill(status);
  // The profile is edited in the skills set-up, which shows its problem with the way out.
  const profile = profileProblem(status);
  return (
    <>
      {python.preparing ? (
        <span className={python.className} role="status" title={python.title}>
          {python.text}
        </span>
      ) : (
        <span className={python.className} title={python.title}>
          {python.text}
        </span>
      )}
      <button
        type="button"
        className={skills.className}
        title={skills.title}
        onClick={openSkillsSetup}
      >
        {skillsPillText(status)}
      </button>
      <button
        type="button"
        className={memory.className}
        title={memory.title}
        disabled={!openMemory && profile === ''}
        onClick={() => (profile !== '' ? openSkillsSetup() : openMemory?.(memoryScopeOf(status)))}
      >
        {memory.text}
      </button>
    </>
  );
});
