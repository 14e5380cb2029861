import { describe, expect, it } from 'vitest';
import { formatSize, toolLabel } from '../../src/labels';
import {
  agentsLeftOut,
  chooseScreen,
  configFolderProblem,
  folderAddress,
  hasProblem,
  newerStatus,
  sameStatus,
  sidebarProblems,
  workspaceProblem,
  type Status,
} from '../../src/status';

function statusWith(config: Record<string, unknown> | null): Status {
  return { config } as unknown as Status;
}

const complete = {
  workspace: '/home/me/work',
  active: 'openai',
  providers: { openai: { base_url: 'http://x', api_key: '', model: 'gpt', context_windows: null } },
  onboarding_complete: true,
};

describe('screen choice', () => {
  it.each([
    ['a fresh configuration', { ...complete, workspace: null }, false, 'first-run'],
    ['an empty workspace text', { ...complete, workspace: '' }, false, 'first-run'],
    ['no model for the active provider', { ...complete, providers: { openai: { model: '' } } }, false, 'first-run'],
    ['a model of white space only', { ...complete, providers: { openai: { model: '  \t' } } }, false, 'first-run'],
    ['an active provider that is missing', { ...complete, active: 'ollama' }, false, 'first-run'],
    ['no providers map', { ...complete, providers: null }, false, 'first-run'],
    ['a provider named like an object builtin', { ...complete, active: 'constructor' }, false, 'first-run'],
    ['the first run not followed by the skills set-up', { ...complete, onboarding_complete: false }, false, 'onboarding'],
    ['a missing onboarding flag', { ...complete, onboarding_complete: undefined }, false, 'onboarding'],
    ['a complete configuration', complete, false, 'main'],
    ['the skills set-up reopened from the main screen', complete, true, 'onboarding'],
    ['a reopened set-up while the model went missing', { ...complete, providers: {} }, true, 'first-run'],
  ])('%s', (_name, config, skillsSetupOpen, screen) => {
    expect(chooseScreen(statusWith(config), skillsSetupOpen)).toBe(screen);
  });

  it.each([
    ['no configuration at all', null],
    ['an empty configuration', {}],
  ])('shows the first-run wizard for %s', (_name, config) => {
    expect(chooseScreen(statusWith(config), false)).toBe('first-run');
  });

  // A workspace that cannot serve before the set-up was ever finished: the set-up could only fail
  // there, so the wizard asks for the folder again; after it, the main screen has its own way.
  it.each([
    ['a new user whose folder went', { ...complete, onboarding_complete: false }, false, 'first-run'],
    ['a new user reloading the page', { ...complete, onboarding_complete: undefined }, false, 'first-run'],
    ['a user who finished the set-up', complete, false, 'main'],
    ['a user who reopened the set-up', complete, true, 'onboarding'],
  ])('with a workspace that cannot serve: %s', (_name, config, skillsSetupOpen, screen) => {
    const status = { config, workspace_missing: true, workspace_problem: 'ссылка' } as unknown as Status;
    expect(chooseScreen(status, skillsSetupOpen)).toBe(screen);
  });
});

describe('why the workspace cannot serve', () => {
  it.each<[string, Partial<Status>, string]>([
    ['a hidden folder that cannot be used', { workspace_missing: true, workspace_problem: 'Служебная папка …' }, 'Служебная папка …'],
    ['a folder that is gone', { workspace_missing: true, workspace_problem: null }, ''],
    ['an older back-end without the field', { workspace_missing: true }, ''],
    ['a reason without the folder missing', { workspace_missing: false, workspace_problem: 'x' }, ''],
    ['a reason that is no text', { workspace_missing: true, workspace_problem: 5 as unknown as string }, ''],
  ])('%s', (_name, fields, reason) => {
    expect(workspaceProblem({ config: complete, ...fields } as unknown as Status)).toBe(reason);
  });

  it('is none without a chosen workspace', () => {
    const status = { config: { ...complete, workspace: '' }, workspace_missing: true, workspace_problem: 'x' };
    expect(workspaceProblem(status as unknown as Status)).toBe('');
  });
});

// What keeps every change of the settings from being kept is said on the main screen and in the settings;
// a file that was read and is broken only on the first-run screen, for the first save sets it aside.
describe('why no change of the settings is kept', () => {
  it.each<[string, string, boolean]>([
    ['a folder of another user', 'Папка настроек «/c» принадлежит другому пользователю (root).', true],
    [
      'a file that could not be read',
      'Файл настроек «/c/config.json» не удалось прочитать: нет прав на его чтение. Программа открылась с настройками ' +
        'по умолчанию. Поверх этого файла она ничего не запишет, а настройки возьмёт из него, как только он прочитается.',
      true,
    ],
    [
      'a file that is broken',
      'Файл настроек «/c/config.json» не удалось прочитать: в нём ошибка (EOF). Программа открылась с настройками по ' +
        'умолчанию.',
      false,
    ],
  ])('%s', (_name, problem, said) => {
    expect(configFolderProblem({ config: complete, config_problem: problem } as unknown as Status)).toBe(said ? problem : '');
  });
});

describe('which of two snapshots is newer', () => {
  const numbered = (seq: unknown, count = 3) => ({ config: complete, skills: { loaded: true, count }, seq }) as unknown as Status;
  it.each<[string, Status, Status | null, boolean]>([
    ['a higher number', numbered(5), numbered(4), true],
    ['the same snapshot again', numbered(4), numbered(4), true],
    ['a lower number', numbered(3), numbered(4), false],
    ['nothing shown yet', numbered(1), null, true],
    ['no number on the new one (an older back-end)', numbered(undefined), numbered(9), true],
    ['no number on the shown one', numbered(1), numbered(undefined), true],
    ['a number that is no number', numbered('7'), numbered(9), true],
  ])('%s', (_name, next, shown, taken) => {
    expect(newerStatus(next, shown)).toBe(taken);
  });

  it('compares what two snapshots show, whatever their numbers', () => {
    expect(sameStatus(numbered(1), numbered(2))).toBe(true);
    expect(sameStatus(numbered(1), numbered(2, 4))).toBe(false);
    expect(sameStatus(numbered(1), null)).toBe(false);
  });
});

describe('formatSize', () => {
  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1.0 КБ'],
    [1536, '1.5 КБ'],
    [1048575, '1024.0 КБ'],
    [1048576, '1.0 МБ'],
    [5 * 1048576 + 104858, '5.1 МБ'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('toolLabel', () => {
  it.each([
    ['browser_js', 'JS в браузере'],
    ['web_search', 'Веб-поиск ULVO'],
    ['my_tool', 'my_tool'],
    ['toString', 'toString'],
  ])('%s is shown as %s', (name, label) => {
    expect(toolLabel(name)).toBe(label);
  });
});

describe('why a project\'s AGENTS.md is left out', () => {
  const why = 'Агент не читает AGENTS.md этого проекта: это папка, а не файл. Переименуйте её или перенесите записи в файл AGENTS.md.';
  it.each([
    ['the reason the back-end gave', { alpha: why }, 'alpha', why],
    ['a folder whose file is read', { alpha: why }, 'beta', ''],
    ['a snapshot from before the field', undefined, 'alpha', ''],
    ['a null field', null, 'alpha', ''],
    ['an array in its place', [why], '0', ''],
    ['a reason that is no text', { alpha: 42 }, 'alpha', ''],
    ['an id named like an object builtin', {}, 'constructor', ''],
    ['an id named like the prototype', {}, '__proto__', ''],
  ])('%s', (_name, field, id, expected) => {
    const status = { config: complete, agents_left_out: field } as unknown as Status;
    expect(agentsLeftOut(status, id)).toBe(expected);
  });

  it('reads nothing from no status at all', () => {
    expect(agentsLeftOut(null, 'alpha')).toBe('');
    expect(agentsLeftOut(undefined, 'alpha')).toBe('');
  });
});

describe('folder addresses', () => {
  const status = {
    config: {
      workspace: '/home/me/a\\b ',
      project_folders: [
        { id: 'acme', path: '/srv/x\\y' },
        { id: 'plain', path: '/srv/plain' },
      ],
    },
    folders_shown: { workspace: '/home/me/a\\\\b\\x20', projects: { acme: '/srv/x\\\\y', plain: '/srv/plain' } },
  } as unknown as Status;
  it.each([
    ['the workspace', '/home/me/a\\b ', '/home/me/a\\\\b\\x20'],
    ['a connected folder', '/srv/x\\y', '/srv/x\\\\y'],
    ['a plain path', '/srv/plain', '/srv/plain'],
    ['a folder the status does not name', '/elsewhere', '/elsewhere'],
  ])('sends %s as the back-end shows it', (_, path, address) => {
    expect(folderAddress(status, path)).toBe(address);
  });
  it('keeps the path when the status gives no forms', () => {
    expect(folderAddress(statusWith({ workspace: '/w\\x' }), '/w\\x')).toBe('/w\\x');
    expect(folderAddress(null, '/w')).toBe('/w');
  });
});

describe('hasProblem: the page asks for a fresh status on return while any of these shows', () => {
  it.each([
    [{}, false],
    [{ memory: { global: 1, workspace: 0 } }, false],
    [{ memory: { problem: 'Файл памяти закрыт' } }, true],
    [{ skills: { loaded: true, count: 1, problem: 'нет папки' } }, true],
    [{ config_problem: 'не читается' }, true],
    [{ session_problem: '' }, false],
    [{ problem_places: [] }, false],
    [{ problem_places: [{ kind: 'memory', place: '/w/.kestrune/memory.md' }] }, true],
  ])('%j', (fields, expected) => {
    expect(hasProblem(fields as unknown as Status)).toBe(expected);
  });
});

describe('the problems the sidebar says up front', () => {
  it('adds the inbox and a configured skills folder to the kept entries, once each, with their ways out', () => {
    const trash = { place: '/w/.kestrune/trash', problem: 'корзина', clear: '/w/.kestrune/trash', command: null };
    const status = {
      kept_problems: [trash],
      problem_places: [
        { kind: 'trash', place: trash.place, problem: 'корзина', clear: trash.place, command: null },
        { kind: 'inbox', place: '/w/inbox', problem: 'входящие', clear: '', command: null },
        { kind: 'skills_dir', place: '/ext/skills', problem: 'навыки', clear: null, command: 'sudo chown x' },
        { kind: 'memory', place: '/w/.kestrune/memory.md', problem: 'память', clear: 'm', command: null },
        { kind: 'inbox', place: '/w/inbox', problem: 'входящие', clear: null, command: null },
      ],
    } as unknown as Status;
    expect(sidebarProblems(status)).toEqual([
      trash,
      { place: '/w/inbox', problem: 'входящие', clear: null, command: null },
      { place: '/ext/skills', problem: 'навыки', clear: null, command: 'sudo chown x' },
    ]);
    expect(sidebarProblems(null)).toEqual([]);
    expect(sidebarProblems({ problem_places: 'junk' } as unknown as Status)).toEqual([]);
  });
});
