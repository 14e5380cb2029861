// The workspace folder and the connected project folders of a configuration draft. Shared by the
// settings dialog and the first-run wizard; it edits only the draft its host gives it.

import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import type { Config, ProjectFolder } from '../status';
import { folderRisk, homeFolder } from './folderRisk';
import { usePathPicker } from './usePathPicker';
import { readableOfText, TextName } from '../content/ReadableName';

export interface FoldersFormProps {
  draft: Config;
  /** Receives a whole new draft. */
  onChange: (draft: Config) => void;
  /** Receives an error text; an empty text clears the host's error line. */
  onError: (text: string) => void;
  /**
   * Connected folder id to why it cannot be worked in now (gone from its place, closed), as the
   * status says it: such a folder is marked, so the user sees which one to put back or take away.
   */
  unavailable?: ReadonlyMap<string, string>;
}

export const FOLDER_TAKEN = 'Эта папка уже добавлена.';

/**
 * The form in which two paths are compared: trailing separators dropped. Letter case counts on Linux,
 * where "/home/me/Клиенты" and "/home/me/клиенты" are two folders; only a path of the Windows form
 * ("C:\\Data\\" and "c:\\data"), whose system folds case, is compared without it.
 */
export function folderKey(path: string): string {
  const bare = path.replace(/[\\/]+$/, '');
  return /^[A-Za-z]:[\\/]/.test(bare) ? bare.toLocaleLowerCase() : bare;
}

async function digestId(key: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(key));
  const bytes = new Uint8Array(digest).subarray(0, 12);
  let hex = '';
  for (const byte of bytes) hex += byte.toString(16).padStart(2, '0');
  return `p-${hex}`;
}

/**
 * A stable id for a connected folder: "p-" and the first 12 bytes of SHA-256 of its lower-cased path
 * without trailing separators, in hex, so that a folder connected again gets the id its waiting files
 * were prepared under. A folder whose name differs from one in `taken` only in case (a second folder
 * on Linux) is told apart by its exact path and a number.
 */
export async function projectFolderId(path: string, taken: ReadonlySet<string> = new Set()): Promise<string> {
  const bare = path.replace(/[\\/]+$/, '');
  const id = await digestId(bare.toLocaleLowerCase());
  if (!taken.has(id)) return id;
  for (let n = 1; ; n += 1) {
    const twin = await digestId(`${bare}\u0000${n}`);
    if (!taken.has(twin)) return twin;
  }
}

function projectFolders(draft: Partial<Config>): ProjectFolder[] {
  return Array.isArray(draft.project_folders) ? draft.project_folders : [];
}

function workspaceOf(draft: Partial<Config>): string {
  return typeof draft.workspace === 'string' ? draft.workspace : '';
}

type Target = 'workspace' | 'project';

interface Risky {
  target: Target;
  path: string;
  why: string;
}

export function FoldersForm({ draft, onChange, onError, unavailable }: FoldersFormProps) {
  const [picking, setPicking] = useState(false);
  // A picked folder that holds the whole home folder waits here until the user confirms it.
  const [risky, setRisky] = useState<Risky | null>(null);
  const picker = usePathPicker();
  // The native picker answers later; by then the host may hold a newer draft, and the form may be gone.
  const latest = useRef({ draft, onChange, onError });
  latest.current = { draft, onChange, onError };
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const workspace = workspaceOf(draft);
  const folders = projectFolders(draft);

  // The folder the user picked, or null when the picker failed (said), was cancelled, or the form is
  // gone meanwhile.
  async function pickedFolder(): Promise<string | null> {
    let path: string | null;
    try {
      path = await picker.pick('folder');
    } catch (e) {
      if (alive.current) latest.current.onError(errorText(e));
      return null;
    }
    if (!alive.current || typeof path !== 'string' || path === '') return null;
    return path;
  }

  async function pick(target: Target) {
    setPicking(true);
    setRisky(null);
    try {
      const path = await pickedFolder();
      if (path === null) return;
      const current = latest.current.draft;
      const key = folderKey(path);
      const taken = projectFolders(current).some((folder) => folderKey(folder.path) === key);
      const isWorkspace = target === 'project' && workspaceOf(current) !== '' && folderKey(workspaceOf(current)) === key;
      if (taken || isWorkspace) {
        latest.current.onError(FOLDER_TAKEN);
        return;
      }
      const why = folderRisk(path, await homeFolder(), target);
      if (!alive.current) return;
      if (why !== '') {
        latest.current.onError('');
        setRisky({ target, path, why });
        return;
      }
      await apply(target, path);
    } finally {
      if (alive.current) setPicking(false);
    }
  }

  async function apply(target: Target, path: string) {
    if (target === 'workspace') {
      latest.current.onError('');
      latest.current.onChange({ ...latest.current.draft, workspace: path });
      return;
    }
    const id = await projectFolderId(path, new Set(projectFolders(latest.current.draft).map((f) => f.id)));
    if (!alive.current) return;
    const now = latest.current.draft;
    latest.current.onError('');
    latest.current.onChange({ ...now, project_folders: [...projectFolders(now), { id, path }] });
  }

  const riskBox = (target: Target) =>
    risky?.target === target && (
      <div className="folder-risk" role="alert">
        <div className="hint warn">{risky.why}</div>
        <div className="row">
          <button
            type="button"
            onClick={() => {
              setRisky(null);
              void apply(risky.target, risky.path);
            }}
          >
            {target === 'workspace' ? 'Всё равно выбрать' : 'Всё равно подключить'}
          </button>
          <button type="button" className="ghost" onClick={() => setRisky(null)}>
            Отмена
          </button>
        </div>
      </div>
    );

  // A connected folder moved away is given its new place: its id, and so its waiting files and its
  // sessions, stay with it.
  async function relocate(folder: ProjectFolder) {
    setPicking(true);
    setRisky(null);
    try {
      const path = await pickedFolder();
      if (path === null) return;
      const current = latest.current.draft;
      const key = folderKey(path);
      const taken = projectFolders(current).some((f) => f.id !== folder.id && folderKey(f.path) === key);
      if (taken || folderKey(workspaceOf(current)) === key) {
        latest.current.onError(FOLDER_TAKEN);
        return;
      }
      latest.current.onError('');
      latest.current.onChange({
        ...current,
        project_folders: projectFolders(current).map((f) => (f.id === folder.id ? { id: f.id, path } : f)),
      });
    } finally {
      if (alive.current) setPicking(false);
    }
  }

  function remove(folder: ProjectFolder) {
    const next: Config = { ...draft, project_folders: folders.filter((f) => f !== folder) };
    if (draft.active_project === folder.id) next.active_project = null;
    onChange(next);
  }

  return (
    <div className="folders-form">
      <h3 style={{ marginBottom: 0 }}>Рабочая папка Kestrune</h3>
      <div className="hint">
        {'Здесь хранятся история, временные скрипты, библиотека скриптов и подготовленные результаты. Выберите отдельную папку для Kestrune.'}
      </div>
      <div className="row">
        <input
          className="grow"
          readOnly
          aria-label="Рабочая папка Kestrune"
          value={workspace}
          placeholder="Папка не выбрана"
          title={workspace === '' ? undefined : readableOfText(workspace)}
        />
        <button type="button" disabled={picking} onClick={() => void pick('workspace')}>
          Выбрать…
        </button>
      </div>
      {riskBox('workspace')}
      <h3 style={{ marginTop: 10, marginBottom: 0 }}>Папки проектов</h3>
      <div className="hint">
        {'Добавьте папки с документами — например, отдельно для каждого клиента. Временные файлы остаются в рабочей папке Kestrune. В проекте агент может вести память в AGENTS.md.'}
      </div>
      {folders.length > 0 && (
        <ul className="project-folders" style={{ listStyle: 'none', margin: 0, padding: 0 }}>
          {folders.map((folder, index) => (
            <li key={`${folder.id}\u0000${index}`} className="row">
              <TextName className="grow folder-path" text={folder.path} />
              {unavailable?.has(folder.id) === true && (
                <span className="warn small" style={{ flexShrink: 0 }} title={unavailable.get(folder.id)}>
                  недоступна
                </span>
              )}
              {unavailable?.has(folder.id) === true && (
                <button
                  type="button"
                  className="linkbtn"
                  style={{ flexShrink: 0, whiteSpace: 'nowrap' }}
                  disabled={picking}
                  aria-label={`Указать новое место папки ${readableOfText(folder.path)}`}
                  onClick={() => void relocate(folder)}
                >
                  Указать новое место…
                </button>
              )}
              <button
                type="button"
                className="linkbtn"
                style={{ flexShrink: 0, whiteSpace: 'nowrap' }}
                aria-label={`Убрать папку ${readableOfText(folder.path)}`}
                onClick={() => remove(folder)}
              >
                Убрать из списка
              </button>
            </li>
          ))}
        </ul>
      )}
      <div>
        <button type="button" className="ghost" disabled={workspace === '' || picking} onClick={() => void pick('project')}>
          + Добавить папку проекта
        </button>
      </div>
      {riskBox('project')}
      {picker.browser}
    </div>
  );
}
