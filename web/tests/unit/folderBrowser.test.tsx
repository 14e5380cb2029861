import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn() };
});

import { invoke } from '../../src/bridge';
import { childPath, toListing } from '../../src/settings/FolderBrowser';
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
};
const files = new Set(['/home/anna/notes.txt', '/opt/py/bin/python3']);

let pickAnswer: () => unknown;
let calls: { path: string | null; files: boolean; hidden: boolean }[];

function browse(args: { path: string | null; files: boolean; hidden: boolean }) {
  calls.push(args);
  const path = args.path === null || args.path === '' || args.path === '~' ? '/home/anna' : args.path.replace(/\/+$/, '');
  if (!path.startsWith('/')) throw 'Введите полный путь: он начинается с «/» или «~».';
  const parent = path === '/' ? null : path.slice(0, path.lastIndexOf('/')) || '/';
  if (files.has(path)) {
    if (!args.files) throw `Это не папка: «${path}».`;
    return { path, parent, file: true, entries: [], more: 0 };
  }
  const node = tree[path];
  if (!node) throw `Папка не найдена: «${path}».`;
  const entries = [
    ...(args.hidden ? (node.hidden ?? []) : []).map((name) => ({ name, folder: true })),
    ...node.folders.map((name) => ({ name, folder: true })),
    ...(args.files ? (node.files ?? []) : []).map((name) => ({ name, folder: false })),
  ];
  return { path, parent, file: false, entries, more: 0 };
}

beforeEach(() => {
  calls = [];
  pickAnswer = () => {
    throw NO_SCREEN_FOR_PICKER;
  };
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: unknown) => {
    if (cmd === 'pick_folder' || cmd === 'pick_file') return pickAnswer();
    if (cmd === 'browse_folder') return browse(args as { path: string | null; files: boolean; hidden: boolean });
    throw `нет команды ${cmd}`;
  });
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
const workspaceField = () => screen.getByRole('textbox', { name: 'Рабочая папка Кеструна' }) as HTMLInputElement;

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

  it('takes a typed path, shows a refusal in its words and keeps the folder shown before it', async () => {
    render(<Host initial={config()} />);
    await openBrowser();
    const field = within(dialog()!).getByLabelText('Путь') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '/home/anna/нет' } });
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Перейти' }));
    await flush();
    expect(within(dialog()!).getByRole('alert').textContent).toBe('Папка не найдена: «/home/anna/нет».');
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
    expect(calls).toEqual([]);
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
    });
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
