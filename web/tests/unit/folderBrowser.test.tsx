import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn() };
});

import { invoke } from '../../src/bridge';
import { childPath, makeLabel, toListing, toPlan, typedPath } from '../../src/settings/FolderBrowser';
import { folderRisk, forgetHomeFolder, holdsHome } from '../../src/settings/folderRisk';
import { FoldersForm } from '../../src/settings/FoldersForm';
import { NO_SCREEN_FOR_PICKER, usePathPicker } from '../../src/settings/usePathPicker';
import type { Config } from '../../src/status';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A small computer as the back-end's browser answers it: folders by path, each with its children.
const tree: Record<string, { folders: string[]; files?: string[]; hidden?: string[] }> = {
  '/home/anna': { folders: ['Документы', 'work'], files: ['notes.txt'], hidden: ['.config'] },
  '/home/anna/work': { folders: [] },
  '/home/anna/Документы': { folders: ['Клиент А'] },
  '/home/anna/.config': { folders: [] },
  '/home': { folders: ['anna'] },
  '/opt/py/bin': { folders: [], files: ['python3'] },
  // Twins that differ by an end space, and a name from a Mac (decomposed).
  '/srv/t': { folders: ['proj', 'proj ', 'Е\u0308лки'] },
  '/srv/t/proj': { folders: [] },
  '/srv/t/proj ': { folders: [] },
  '/srv/t/Е\u0308лки': { folders: [] },
};
const files = new Set(['/home/anna/notes.txt', '/opt/py/bin/python3']);
const PRISTINE = new Set(Object.keys(tree));
const PRISTINE_FOLDERS = Object.fromEntries(Object.entries(tree).map(([path, node]) => [path, [...node.folders]]));

let pickAnswer: () => unknown;
let calls: { path: string | null; files: boolean; hidden: boolean }[];

// The back-end reads "~" as the home folder.
function home(path: string) {
  return path === '~' ? '/home/anna' : path.startsWith('~/') ? `/home/anna${path.slice(1)}` : path;
}

function browse(args: { path: string | null; files: boolean; hidden: boolean }) {
  calls.push(args);
  const path = args.path === null || args.path === '' ? '/home/anna' : home(args.path).replace(/\/+$/, '');
  if (!path.startsWith('/')) throw 'Введите полный путь: он начинается с «/» или «~».';
  const parent = path === '/' ? null : path.slice(0, path.lastIndexOf('/')) || '/';
  if (files.has(path)) {
    if (!args.files) throw `Это не папка: «${path}».`;
    return { path, parent, file: true, entries: [], more: 0, home: '/home/anna' };
  }
  const node = tree[path];
  if (!node) throw `Папка не найдена: «${path}».`;
  const entries = [
    ...(args.hidden ? (node.hidden ?? []) : []).map((name) => ({ name, folder: true })),
    ...node.folders.map((name) => ({ name, folder: true })),
    ...(args.files ? (node.files ?? []) : []).map((name) => ({ name, folder: false })),
  ];
  return { path, parent, file: false, entries, more: 0, home: '/home/anna' };
}

// The back-end's own checks of a name are its tests'; here a taken name stands for them.
function makeFolder(args: { path: string; name: string }) {
  const parent = args.path === '~' ? '/home/anna' : args.path;
  const node = tree[parent];
  if (!node) throw `Папка не найдена: «${parent}».`;
  if (args.name === '') throw 'Введите имя папки.';
  if (node.folders.includes(args.name)) throw `Папка «${args.name}» здесь уже есть.`;
  node.folders.push(args.name);
  const made = `${parent}/${args.name}`;
  tree[made] = { folders: [] };
  return made;
}

// Which levels of a path are missing, as the back-end plans them; a file in the way is refused.
function missingFolders(args: { path: string }) {
  const parts = home(args.path).split('/').filter((p) => p !== '');
  let parent = '/';
  let i = 0;
  for (; i < parts.length; i++) {
    const next = childPath(parent, parts[i]);
    if (files.has(next)) throw `Это не папка: «${next}».`;
    if (!tree[next]) break;
    parent = next;
  }
  if (parts.slice(i).some((name) => name.trim() === '')) throw 'Имя «   » не подходит для папки.';
  return { parent, names: parts.slice(i) };
}
let makeFoldersRefusal: string | null;
function makeFolders(args: { path: string }) {
  if (makeFoldersRefusal !== null) throw makeFoldersRefusal;
  const plan = missingFolders(args);
  let where = plan.parent;
  for (const name of plan.names) makeFolder({ path: where, name }), (where = childPath(where, name));
  return where;
}

beforeEach(() => {
  calls = [];
  makeFoldersRefusal = null;
  pickAnswer = () => {
    throw NO_SCREEN_FOR_PICKER;
  };
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: unknown) => {
    if (cmd === 'pick_folder' || cmd === 'pick_file') return pickAnswer();
    if (cmd === 'browse_folder') return browse(args as { path: string | null; files: boolean; hidden: boolean });
    if (cmd === 'make_folder') return makeFolder(args as { path: string; name: string });
    if (cmd === 'missing_folders') return missingFolders(args as { path: string });
    if (cmd === 'make_folders') return makeFolders(args as { path: string });
    throw `нет команды ${cmd}`;
  });
  forgetHomeFolder();
  for (const made of Object.keys(tree).filter((path) => !PRISTINE.has(path))) delete tree[made];
  for (const [path, folders] of Object.entries(PRISTINE_FOLDERS)) tree[path].folders = [...folders];
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const flush = () => act(async () => {});

function config(extra: Partial<Config> = {}): Config {
  return {
    workspace: '',
    project_folders: [],
    active_project: null,
    onboarding_complete: false,
    profile: null,
    enabled_skills: [],
    active: 'openai',
    providers: {},
    permissions: {},
    max_steps: 40,
    memory_dir: '',
    mode: 'agent',
    skills_dirs: [],
    python_path: '',
    ulvo_media: false,
    theme: 'system',
    ...extra,
  } as Config;
}

/** The wizard's use of the form: a draft that follows every change. */
function Host({ initial }: { initial: Config }) {
  const [draft, setDraft] = useState(initial);
  const [error, setError] = useState('');
  return (
    <>
      <FoldersForm draft={draft} onChange={setDraft} onError={setError} />
      <output data-testid="error">{error}</output>
    </>
  );
}

const dialog = () => screen.queryByRole('dialog');
const shownNames = () =>
  [...(dialog()?.querySelectorAll('.folder-browser-entry') ?? [])].map((b) => b.textContent ?? '');
const workspaceField = () => screen.getByRole('textbox', { name: 'Рабочая папка Kestrune' }) as HTMLInputElement;

const inDialog = () => within(dialog()!);
const chooseButton = () => inDialog().getByRole('button', { name: 'Выбрать эту папку' }) as HTMLButtonElement;
const pathField = () => inDialog().getByLabelText('Путь') as HTMLInputElement;
const settle = async () => {
  for (let i = 0; i < 4; i++) await flush();
};

async function openBrowser(button = 'Выбрать…') {
  fireEvent.click(screen.getByRole('button', { name: button }));
  await flush();
  expect(dialog()).not.toBeNull();
}

describe('choosing a folder without a native picker', () => {
  it('walks from the home folder into a folder and back, and chooses the folder it stands in', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    expect(calls).toEqual([{ path: null, files: false, hidden: false }]);
    expect(within(dialog()!).getByRole('heading').textContent).toBe('Выбор папки');
    expect((within(dialog()!).getByLabelText('Путь') as HTMLInputElement).value).toBe('/home/anna');
    // Folders only, hidden ones left out, ".." first.
    expect(shownNames()).toEqual(['..', 'Документы', 'work']);

    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Документы' }));
    await flush();
    expect(shownNames()).toEqual(['..', 'Клиент А']);
    fireEvent.click(within(dialog()!).getByRole('button', { name: '..' }));
    await flush();
    expect(shownNames()).toEqual(['..', 'Документы', 'work']);
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'work' }));
    await flush();
    expect(within(dialog()!).getByText('Вложенных папок нет.')).toBeTruthy();

    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Выбрать эту папку' }));
    await flush();
    expect(dialog()).toBeNull();
    expect(workspaceField().value).toBe('/home/anna/work');
    expect(screen.getByTestId('error').textContent).toBe('');
  });

  it('tells twins apart, keeps a clicked folder exactly and never trims a typed path into its twin', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    fireEvent.change(pathField(), { target: { value: '/srv/t' } });
    fireEvent.submit(pathField().form!);
    await flush();
    // Each twin reads apart, on screen and to a screen reader; the decomposed name has its tag.
    expect(shownNames()).toEqual(['..', 'proj', 'proj␣', 'Е\u0308лкиNFD']);
    const names = [...dialog()!.querySelectorAll('.folder-browser-entry')].map((b) => b.getAttribute('aria-label'));
    expect(names.slice(1)).toEqual(['proj', 'proj‹␣›', 'Е\u0308лки ‹NFD›']);

    fireEvent.click(inDialog().getByRole('button', { name: 'proj‹␣›' }));
    await flush();
    expect(pathField().value).toBe('/srv/t/proj ');
    expect(dialog()!.querySelector('.folder-browser-readable')!.textContent).toBe('/srv/t/proj␣');
    // The twin typed beside it is another folder: no choice until it is opened.
    fireEvent.change(pathField(), { target: { value: '/srv/t/proj' } });
    expect(chooseButton().disabled).toBe(true);
    fireEvent.change(pathField(), { target: { value: '/srv/t/proj ' } });
    expect(chooseButton().disabled).toBe(false);
    fireEvent.change(pathField(), { target: { value: '/srv/t' } });
    fireEvent.submit(pathField().form!);
    await flush();
    // Typed and opened with "Перейти", the end space goes to the back-end as typed.
    fireEvent.change(pathField(), { target: { value: '/srv/t/proj ' } });
    fireEvent.submit(pathField().form!);
    await flush();
    expect(calls.at(-1)!.path).toBe('/srv/t/proj ');
    fireEvent.click(chooseButton());
    await settle();
    expect(workspaceField().value).toBe('/srv/t/proj ');
  });

  it('takes a typed path, shows a refusal in its words and keeps the folder shown before it', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    const field = within(dialog()!).getByLabelText('Путь') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '/home/anna/нет' } });
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Перейти' }));
    await flush();
    expect(within(dialog()!).getByRole('alert').textContent).toBe(
      'Папка не найдена: «/home/anna/нет». Ниже — последняя открытая папка, /home/anna.',
    );
    expect(shownNames()).toEqual(['..', 'Документы', 'work']);

    fireEvent.change(field, { target: { value: '/home/anna/notes.txt' } });
    fireEvent.submit(field.form!);
    await flush();
    expect(within(dialog()!).getByRole('alert').textContent).toBe('Это не папка: «/home/anna/notes.txt».');

    fireEvent.change(field, { target: { value: '/home/anna/Документы/' } });
    fireEvent.submit(field.form!);
    await flush();
    expect(within(dialog()!).queryByRole('alert')).toBeNull();
    expect(field.value).toBe('/home/anna/Документы');
    expect(shownNames()).toEqual(['..', 'Клиент А']);
  });

  it('shows hidden folders only on request', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    fireEvent.click(within(dialog()!).getByRole('checkbox', { name: 'Показывать скрытые' }));
    await flush();
    expect(calls.at(-1)).toEqual({ path: '/home/anna', files: false, hidden: true });
    expect(shownNames()).toEqual(['..', '.config', 'Документы', 'work']);
  });

  it('changes nothing when cancelled, by the button or by Escape', async () => {
    render(<Host initial={config({ workspace: '/srv/old' })} />);
    await openBrowser();
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Отмена' }));
    await flush();
    expect(dialog()).toBeNull();
    await openBrowser();
    fireEvent.keyDown(dialog()!, { key: 'Escape' });
    await flush();
    expect(dialog()).toBeNull();
    expect(workspaceField().value).toBe('/srv/old');
  });

  it('adds a project folder chosen in the page, with the duplicate check of a picked one', async () => {
    render(<Host initial={config({ workspace: '/home/anna/work' })} />);
    await openBrowser('+ Добавить папку проекта');
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'work' }));
    await flush();
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Выбрать эту папку' }));
    await flush();
    expect(screen.getByTestId('error').textContent).toBe('Эта папка уже добавлена.');
    await openBrowser('+ Добавить папку проекта');
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Документы' }));
    await flush();
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Выбрать эту папку' }));
    await flush();
    // The new folder's id is a digest, computed asynchronously.
    await waitFor(() => expect(screen.getByTitle('/home/anna/Документы')).toBeTruthy());
    expect(screen.getByTestId('error').textContent).toBe('');
  });

  it('uses the native picker where there is one, and reports its other failures', async () => {
    pickAnswer = () => '/mnt/picked';
    render(<Host initial={config()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать…' }));
    await flush();
    expect(workspaceField().value).toBe('/mnt/picked');
    pickAnswer = () => {
      throw 'портал не ответил';
    };
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать…' }));
    await flush();
    expect(dialog()).toBeNull();
    expect(screen.getByTestId('error').textContent).toBe('портал не ответил');
    // The only listing asked for is the home folder's, once, for the check below.
    expect(calls).toEqual([{ path: '~', files: false, hidden: false }]);
  });

  it('the native picker gets the same word on the whole home folder', async () => {
    pickAnswer = () => '/home/anna/';
    render(<Host initial={config({ workspace: '/home/anna/work' })} />);
    fireEvent.click(screen.getByRole('button', { name: '+ Добавить папку проекта' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('Это вся ваша домашняя папка: агент сможет читать и менять любые ваши файлы');
    expect(screen.queryByTitle('/home/anna/')).toBeNull();
  });
});

describe('the chosen folder is always the one in the path field', () => {
  it('offers to make a typed folder that is not there, and never chooses the folder listed instead', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    fireEvent.change(pathField(), { target: { value: '/home/anna/Кеструн' } });
    // Typed and not yet opened: nothing to choose.
    expect(chooseButton().disabled).toBe(true);
    expect(dialog()!.querySelector('.folder-browser-pending')!.textContent).toBe('Нажмите «Перейти»: выбрать можно только открытую папку.');
    fireEvent.submit(pathField().form!);
    await flush();
    expect(inDialog().getByRole('alert').textContent).toBe(
      'Папка не найдена: «/home/anna/Кеструн». Ниже — последняя открытая папка, /home/anna.',
    );
    expect(dialog()!.querySelector('.folder-browser-pending')).toBeNull();
    expect(pathField().value).toBe('/home/anna/Кеструн');
    expect(shownNames()).toEqual(['..', 'Документы', 'work']);
    expect(chooseButton().disabled).toBe(true);
    fireEvent.click(chooseButton());
    await flush();
    expect(workspaceField().value).toBe('');

    expect(dialog()!.querySelector('.folder-browser-missing .hint')!.textContent).toBe('в /home/anna');
    fireEvent.click(inDialog().getByRole('button', { name: 'Создать папку «Кеструн»' }));
    await settle();
    expect(invoke).toHaveBeenCalledWith('make_folders', { path: '/home/anna/Кеструн' });
    expect(pathField().value).toBe('/home/anna/Кеструн');
    expect(inDialog().queryByRole('alert')).toBeNull();
    expect(inDialog().getByText('Вложенных папок нет.')).toBeTruthy();
    expect(chooseButton().disabled).toBe(false);
    fireEvent.click(chooseButton());
    await settle();
    expect(dialog()).toBeNull();
    expect(workspaceField().value).toBe('/home/anna/Кеструн');
  });

  it('makes every missing level of a typed path at once, and says what stands in the way', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    const typeAndGo = async (text: string) => {
      fireEvent.change(pathField(), { target: { value: text } });
      fireEvent.submit(pathField().form!);
      await settle();
    };
    const offer = () => dialog()!.querySelector('.folder-browser-missing');

    // Something in the way: refused in the back-end's words, nothing offered.
    await typeAndGo('/home/anna/notes.txt/Кеструн');
    expect(inDialog().getByRole('alert').textContent).toBe(
      'Папка не найдена: «/home/anna/notes.txt/Кеструн». Это не папка: «/home/anna/notes.txt».',
    );
    expect(offer()).toBeNull();
    await typeAndGo('~/Работа/   /Кеструн');
    expect(inDialog().getByRole('alert').textContent).toBe(
      'Папка не найдена: «/home/anna/Работа/   /Кеструн». Имя «   » не подходит для папки.',
    );
    expect(offer()).toBeNull();

    // A refusal at the moment of making (a name taken meanwhile) is shown and not offered again.
    await typeAndGo('~/Работа/Кеструн');
    expect(offer()!.textContent).toBe('Создать 2 папки: «Работа/Кеструн»в /home/anna');
    makeFoldersRefusal = 'Папка «Работа» здесь уже есть.';
    fireEvent.click(inDialog().getByRole('button', { name: 'Создать 2 папки: «Работа/Кеструн»' }));
    await settle();
    expect(inDialog().getByRole('alert').textContent).toBe('Папка «Работа» здесь уже есть.');
    expect(offer()).toBeNull();
    expect(chooseButton().disabled).toBe(true);

    makeFoldersRefusal = null;
    fireEvent.submit(pathField().form!);
    await settle();
    fireEvent.click(inDialog().getByRole('button', { name: 'Создать 2 папки: «Работа/Кеструн»' }));
    await settle();
    expect(invoke).toHaveBeenCalledWith('make_folders', { path: '~/Работа/Кеструн' });
    expect(pathField().value).toBe('/home/anna/Работа/Кеструн');
    expect(inDialog().queryByRole('alert')).toBeNull();
    expect(offer()).toBeNull();
    fireEvent.click(chooseButton());
    await settle();
    expect(dialog()).toBeNull();
    expect(workspaceField().value).toBe('/home/anna/Работа/Кеструн');
  });

  it('a path edited after a folder was opened is chosen only once it is opened', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    expect(chooseButton().disabled).toBe(false);
    fireEvent.change(pathField(), { target: { value: '/home/anna/work' } });
    expect(chooseButton().disabled).toBe(true);
    // Trailing separators name the same folder; blanks are part of a name (`anna ` is another folder).
    fireEvent.change(pathField(), { target: { value: '/home/anna//' } });
    expect(chooseButton().disabled).toBe(false);
    fireEvent.change(pathField(), { target: { value: '/home/anna ' } });
    expect(chooseButton().disabled).toBe(true);
    fireEvent.change(pathField(), { target: { value: '/home/anna/work' } });
    fireEvent.submit(pathField().form!);
    await flush();
    fireEvent.click(chooseButton());
    await settle();
    expect(workspaceField().value).toBe('/home/anna/work');
  });

  it('keeps a path typed while the first folder is still being listed, and opens it on "Перейти"', async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const answer = vi.mocked(invoke).getMockImplementation()!;
    vi.mocked(invoke).mockImplementation(async (cmd: string, args?: unknown) => {
      if (cmd === 'browse_folder' && (args as { path: string | null }).path === null) await held;
      return answer(cmd, args as Record<string, unknown> | undefined);
    });
    render(<Host initial={config()} />);
    await openBrowser();
    fireEvent.change(pathField(), { target: { value: '/home/anna/Документы' } });
    release();
    await settle();
    // The home folder is listed under the typed path, which is no choice until it is opened.
    expect(shownNames()).toEqual(['..', 'Документы', 'work']);
    expect(pathField().value).toBe('/home/anna/Документы');
    expect(chooseButton().disabled).toBe(true);
    fireEvent.submit(pathField().form!);
    await settle();
    expect(shownNames()).toEqual(['..', 'Клиент А']);
    expect(chooseButton().disabled).toBe(false);
  });

  it('makes a new folder in the shown one, shows the refusal of a taken name, and chooses the new folder', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    fireEvent.click(inDialog().getByRole('button', { name: 'Документы' }));
    await flush();
    fireEvent.click(inDialog().getByRole('button', { name: 'Новая папка' }));
    const name = inDialog().getByRole('textbox', { name: 'Имя новой папки в /home/anna/Документы' }) as HTMLInputElement;
    expect(document.activeElement).toBe(name);
    fireEvent.change(name, { target: { value: 'Клиент А' } });
    fireEvent.submit(name.form!);
    await settle();
    expect(inDialog().getByRole('alert').textContent).toBe('Папка «Клиент А» здесь уже есть.');
    // Escape closes the row, not the chooser.
    fireEvent.keyDown(name, { key: 'Escape' });
    expect(dialog()).not.toBeNull();
    expect(inDialog().queryByRole('textbox', { name: /Имя новой папки/ })).toBeNull();

    fireEvent.click(inDialog().getByRole('button', { name: 'Новая папка' }));
    const again = inDialog().getByRole('textbox', { name: /Имя новой папки/ }) as HTMLInputElement;
    fireEvent.change(again, { target: { value: '  Клиент Б  ' } });
    fireEvent.click(inDialog().getByRole('button', { name: 'Создать' }));
    await settle();
    expect(invoke).toHaveBeenCalledWith('make_folder', { path: '/home/anna/Документы', name: 'Клиент Б' });
    expect(pathField().value).toBe('/home/anna/Документы/Клиент Б');
    fireEvent.click(chooseButton());
    await settle();
    expect(workspaceField().value).toBe('/home/anna/Документы/Клиент Б');
  });

  it('says why the whole home folder is risky before it becomes a project or the workspace', async () => {
    render(<Host initial={config({ workspace: '/home/anna/work' })} />);
    await openBrowser('+ Добавить папку проекта');
    fireEvent.click(chooseButton());
    await settle();
    const risk = screen.getByRole('alert');
    expect(risk.textContent).toContain(
      'Это вся ваша домашняя папка: агент сможет читать и менять любые ваши файлы, а поиск по ней будет долгим. Надёжнее подключить отдельную папку проекта.',
    );
    expect(screen.queryByTitle('/home/anna')).toBeNull();
    fireEvent.click(within(risk).getByRole('button', { name: 'Отмена' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByTitle('/home/anna')).toBeNull();

    await openBrowser('+ Добавить папку проекта');
    fireEvent.click(chooseButton());
    await settle();
    fireEvent.click(within(screen.getByRole('alert')).getByRole('button', { name: 'Всё равно подключить' }));
    await waitFor(() => expect(screen.getByTitle('/home/anna')).toBeTruthy());

    await openBrowser();
    fireEvent.click(inDialog().getByRole('button', { name: '..' }));
    await flush();
    fireEvent.click(chooseButton());
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('Папка /home содержит всю вашу домашнюю папку: Kestrune сложит в неё');
    expect(workspaceField().value).toBe('/home/anna/work');
    fireEvent.click(within(screen.getByRole('alert')).getByRole('button', { name: 'Всё равно выбрать' }));
    await settle();
    expect(workspaceField().value).toBe('/home');
  });
});

describe('paths and risks as the page reads them', () => {
  it.each<[string, string]>([
    ['/home/anna/Кеструн', '/home/anna/Кеструн'],
    ['/home/anna/x//', '/home/anna/x'],
    ['/home/anna/proj ', '/home/anna/proj '],
    [' /home/anna/x', ' /home/anna/x'],
    ['~/Кеструн', '~/Кеструн'],
    ['///', '/'],
    ['relative', 'relative'],
  ])('%j', (typed, path) => {
    expect(typedPath(typed)).toBe(path);
  });

  it.each<[unknown, string | null]>([
    [{ parent: '/home/anna', names: ['Кеструн'] }, 'Создать папку «Кеструн»'],
    [{ parent: '/home/anna', names: ['Работа', 'Кеструн'] }, 'Создать 2 папки: «Работа/Кеструн»'],
    [{ parent: '/', names: ['a', 'b', 'c', 'd', 'e'] }, 'Создать 5 папок: «a/b/c/d/e»'],
    [{ parent: '/home/anna', names: [] }, null],
    [{ names: ['x'] }, null],
    [null, null],
  ])('the plan %j is offered as %j', (answer, label) => {
    const plan = toPlan(answer);
    expect(plan && makeLabel(plan)).toBe(label);
  });

  it.each<[string, string, boolean]>([
    ['/home/anna', '/home/anna', true],
    ['/home/anna/', '/home/anna', true],
    ['/home', '/home/anna', true],
    ['/', '/home/anna', true],
    ['/home/anna/work', '/home/anna', false],
    ['/home/ann', '/home/anna', false],
    ['/home/anna', '', false],
  ])('%s holds the home folder %s: %s', (folder, home, holds) => {
    expect(holdsHome(folder, home)).toBe(holds);
    expect(folderRisk(folder, home, 'project') !== '').toBe(holds);
  });
});

function FilePickHost() {
  const picker = usePathPicker();
  const [picked, setPicked] = useState<string | null>(null);
  return (
    <>
      <button type="button" onClick={() => void picker.pick('file').then(setPicked)}>
        Выбрать файл…
      </button>
      <output data-testid="picked">{String(picked)}</output>
      {picker.browser}
    </>
  );
}

describe('choosing a file without a native picker', () => {
  it('lists files after folders, chooses the selected one, and takes a typed file path at once', async () => {
    render(<FilePickHost />);
    await openBrowser('Выбрать файл…');
    expect(calls).toEqual([{ path: null, files: true, hidden: false }]);
    expect(within(dialog()!).getByRole('heading').textContent).toBe('Выбор файла');
    expect(shownNames()).toEqual(['..', 'Документы', 'work', 'notes.txt']);
    const choose = within(dialog()!).getByRole('button', { name: 'Выбрать файл' }) as HTMLButtonElement;
    expect(choose.disabled).toBe(true);
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'notes.txt' }));
    expect(choose.disabled).toBe(false);
    fireEvent.click(choose);
    await flush();
    expect(screen.getByTestId('picked').textContent).toBe('/home/anna/notes.txt');

    await openBrowser('Выбрать файл…');
    const field = within(dialog()!).getByLabelText('Путь') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '/opt/py/bin/python3' } });
    fireEvent.submit(field.form!);
    await flush();
    expect(dialog()).toBeNull();
    expect(screen.getByTestId('picked').textContent).toBe('/opt/py/bin/python3');
  });
});

describe('the listing as read from the back-end', () => {
  it('reads every field defensively and joins child paths with one separator', () => {
    expect(toListing({ path: '/x', parent: null, entries: [{ name: 'a', folder: true }, { folder: true }, 5], more: 3 })).toEqual({
      path: '/x',
      parent: null,
      file: false,
      entries: [{ name: 'a', folder: true }],
      more: 3,
      home: '',
    });
    expect(toListing({ path: '/x', home: '/home/u' }).home).toBe('/home/u');
    expect(childPath('/', 'etc')).toBe('/etc');
    expect(childPath('/home/anna', 'work')).toBe('/home/anna/work');
  });

  it('says how many entries a very full folder holds beyond those shown', async () => {
    vi.mocked(invoke).mockImplementation(async (cmd: string) => {
      if (cmd === 'pick_folder') throw NO_SCREEN_FOR_PICKER;
      return { path: '/big', parent: '/', file: false, entries: [{ name: 'd0', folder: true }], more: 99999 };
    });
    render(<Host initial={config()} />);
    await openBrowser();
    expect(within(dialog()!).getByText('Показаны первые 1, ещё 99999 — введите путь, чтобы открыть нужную.')).toBeTruthy();
  });
});
