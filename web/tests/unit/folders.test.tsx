import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn() };
});

import { invoke } from '../../src/bridge';
import { FoldersForm, folderKey, projectFolderId } from '../../src/settings/FoldersForm';
import type { Config } from '../../src/status';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let picked: () => Promise<unknown>;

beforeEach(() => {
  picked = async () => null;
  vi.mocked(invoke).mockImplementation(async (cmd: string) => {
    if (cmd === 'pick_folder') return picked();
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
    workspace: '/home/me/Work',
    project_folders: [],
    active_project: null,
    onboarding_complete: true,
    profile: null,
    enabled_skills: ['a'],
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
  };
}

function renderForm(draft: Config) {
  const onChange = vi.fn();
  const onError = vi.fn();
  render(<FoldersForm draft={draft} onChange={onChange} onError={onError} />);
  return { onChange, onError };
}

const TAKEN = 'Эта папка уже добавлена.';

describe('folderKey', () => {
  it.each([
    ['C:\\Data\\', 'c:\\data'],
    ['/home/me/Docs//', '/home/me/Docs'],
    ['/home/me/Docs\\/', '/home/me/Docs'],
    // Two folders on Linux: letter case is kept.
    ['/ПАПКА/Ёлка', '/ПАПКА/Ёлка'],
    ['/home/me/docs', '/home/me/docs'],
  ])('%s → %s', (path, key) => {
    expect(folderKey(path)).toBe(key);
  });
});

describe('projectFolderId', () => {
  // Expected values: SHA-256 of the lower-cased path without trailing separators, taken with sha256sum.
  it.each([
    ['/home/Иван/Документы/Клиент А/', 'p-fbb379d840af0898a4371e90'],
    ['C:\\Users\\Иван\\Документы\\', 'p-060a269a4effa371e30afb5c'],
    ['/srv/data/acme', 'p-bd183e1ecfc660a517e39de2'],
  ])('%s', async (path, id) => {
    expect(await projectFolderId(path)).toBe(id);
  });

  it('gives the same id to spellings of one folder', async () => {
    expect(await projectFolderId('/SRV/Data/ACME\\')).toBe(await projectFolderId('/srv/data/acme'));
  });
});

describe('FoldersForm picking', () => {
  it.each([
    {
      name: 'a project folder differing only in case and a trailing backslash',
      draft: { project_folders: [{ id: 'p-1', path: 'C:\\Data' }] },
      target: 'project',
      pick: 'c:\\DATA\\',
    },
    {
      name: 'a project folder differing in trailing slashes',
      draft: { project_folders: [{ id: 'p-1', path: '/home/me/Docs' }] },
      target: 'project',
      pick: '/home/me/Docs//',
    },
    {
      name: 'the workspace added as a project folder',
      draft: { workspace: '/home/me/Work' },
      target: 'project',
      pick: '/home/me/Work/',
    },
    {
      name: 'a connected project folder picked as the workspace',
      draft: { project_folders: [{ id: 'p-1', path: '/home/me/Docs' }] },
      target: 'workspace',
      pick: '/home/me/Docs/',
    },
  ])('refuses $name', async ({ draft, target, pick }) => {
    picked = async () => pick;
    const { onChange, onError } = renderForm(config(draft as Partial<Config>));
    fireEvent.click(screen.getByRole('button', { name: target === 'project' ? '+ Добавить папку проекта' : 'Выбрать…' }));
    await flush();
    expect(onError).toHaveBeenCalledWith(TAKEN);
    expect(onChange).not.toHaveBeenCalled();
  });

  it('accepts the current workspace picked again, and clears the error line', async () => {
    picked = async () => '/home/me/work/';
    const { onChange, onError } = renderForm(config({ project_folders: [{ id: 'p-1', path: '/home/me/Docs' }] }));
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать…' }));
    await flush();
    expect(onError).toHaveBeenCalledWith('');
    expect(onChange).toHaveBeenCalledWith(config({ workspace: '/home/me/work/', project_folders: [{ id: 'p-1', path: '/home/me/Docs' }] }));
  });

  it('appends a new project folder with its id and the path as picked', async () => {
    picked = async () => '/srv/data/ACME/';
    const existing = { id: 'p-1', path: '/srv/data/acme2' };
    const { onChange, onError } = renderForm(config({ project_folders: [existing], active_project: 'p-1' }));
    fireEvent.click(screen.getByRole('button', { name: '+ Добавить папку проекта' }));
    // The id is hashed asynchronously.
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect(onError).toHaveBeenCalledWith('');
    expect(onChange.mock.calls[0][0]).toEqual(
      config({
        project_folders: [existing, { id: 'p-bd183e1ecfc660a517e39de2', path: '/srv/data/ACME/' }],
        active_project: 'p-1',
      }),
    );
  });

  it('adds a folder differing from a connected one only in case, with an id of its own', async () => {
    // "Клиенты" and "клиенты" are two folders on Linux.
    const existing = { id: await projectFolderId('/home/me/Клиенты'), path: '/home/me/Клиенты' };
    picked = async () => '/home/me/клиенты';
    const { onChange, onError } = renderForm(config({ project_folders: [existing] }));
    fireEvent.click(screen.getByRole('button', { name: '+ Добавить папку проекта' }));
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect(onError).not.toHaveBeenCalledWith(TAKEN);
    const folders = onChange.mock.calls[0][0].project_folders;
    expect(folders.map((f: { path: string }) => f.path)).toEqual(['/home/me/Клиенты', '/home/me/клиенты']);
    expect(folders[1].id).not.toBe(existing.id);
    expect(folders[1].id).toMatch(/^p-[0-9a-f]{24}$/);
  });

  it('gives a folder that is away its new place, keeping its id', async () => {
    picked = async () => '/media/disk/Repo';
    const away = { id: 'p-1', path: '/home/me/Repo' };
    const onChange = vi.fn();
    const onError = vi.fn();
    render(
      <FoldersForm
        draft={config({ project_folders: [away], active_project: 'p-1' })}
        onChange={onChange}
        onError={onError}
        unavailable={new Map([['p-1', 'Папка проекта недоступна']])}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Указать новое место папки /home/me/Repo' }));
    await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
    expect(onChange.mock.calls[0][0]).toEqual(
      config({ project_folders: [{ id: 'p-1', path: '/media/disk/Repo' }], active_project: 'p-1' }),
    );
  });

  it.each([null, ''])('changes nothing when the picker answers %j', async (answer) => {
    picked = async () => answer;
    const { onChange, onError } = renderForm(config());
    fireEvent.click(screen.getByRole('button', { name: '+ Добавить папку проекта' }));
    await flush();
    expect(onChange).not.toHaveBeenCalled();
    expect(onError).not.toHaveBeenCalled();
  });

  it('reports a failing picker and is ready for another try', async () => {
    picked = async () => {
      throw 'диалог не открылся';
    };
    const { onChange, onError } = renderForm(config());
    const add = screen.getByRole('button', { name: '+ Добавить папку проекта' }) as HTMLButtonElement;
    fireEvent.click(add);
    await flush();
    expect(onError).toHaveBeenCalledWith('диалог не открылся');
    expect(onChange).not.toHaveBeenCalled();
    expect(add.disabled).toBe(false);
  });

  it('offers no project folder before a workspace is chosen', () => {
    renderForm(config({ workspace: '' }));
    expect((screen.getByRole('button', { name: '+ Добавить папку проекта' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('textbox', { name: 'Рабочая папка Kestrune' }) as HTMLInputElement).placeholder).toBe(
      'Папка не выбрана',
    );
  });
});

describe('FoldersForm removing', () => {
  const folders = [
    { id: 'p-a', path: '/srv/a' },
    { id: 'p-b', path: '/srv/b' },
  ];

  it.each([
    { remove: '/srv/a', active: 'p-a', expectActive: null },
    { remove: '/srv/b', active: 'p-a', expectActive: 'p-a' },
    { remove: '/srv/a', active: null, expectActive: null },
  ])('removing $remove with active $active leaves active $expectActive', ({ remove, active, expectActive }) => {
    const { onChange } = renderForm(config({ project_folders: folders, active_project: active }));
    fireEvent.click(screen.getByRole('button', { name: `Убрать папку ${remove}` }));
    expect(onChange).toHaveBeenCalledWith(
      config({ project_folders: folders.filter((f) => f.path !== remove), active_project: expectActive }),
    );
  });

  it('shows each path in full as its tooltip', () => {
    const long = '/srv/очень/длинный/путь/к/папке/проекта/клиента/с/документами';
    renderForm(config({ project_folders: [{ id: 'p-x', path: long }] }));
    expect(screen.getByText(long).getAttribute('title')).toBe(long);
  });
});
