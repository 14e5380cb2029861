// What the main screen shows in place of its empty feed when the chosen workspace folder is no
// longer there (moved, renamed or deleted since it was chosen): without it the screen would look
// brand new, and the first sign of trouble would be a failed send. Its button asks for the folder
// at once (the native picker with a window, the page's own browser without one) and stores it.

import { useEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { FOLDER_TAKEN, folderKey } from '../settings/FoldersForm';
import { usePathPicker } from '../settings/usePathPicker';
import { isStatus, type Config, type Status } from '../status';

export const WORKSPACE_GONE_TITLE = 'Рабочая папка не найдена';

export function workspaceGoneText(path: string): string {
  return (
    `Папки ${path} больше нет: её переместили, переименовали или удалили после того, как выбрали. ` +
    'Поэтому здесь пусто — сессии, память и навыки этой папки не видны, а задачи не запустятся. ' +
    'Выберите папку заново: ту же на новом месте или другую.'
  );
}

export interface WorkspaceGoneProps {
  path: string;
  /** The stored configuration: the chosen folder replaces its workspace, the rest stays. */
  config: Config | null | undefined;
  /** Receives the status answered by the save. */
  onSaved: (status: Status) => void;
}

export function WorkspaceGone({ path, config, onSaved }: WorkspaceGoneProps) {
  const picker = usePathPicker();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const latest = useRef({ config, onSaved });
  latest.current = { config, onSaved };
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const choose = async () => {
    setBusy(true);
    setError('');
    try {
      const chosen = await picker.pick('folder');
      if (!alive.current || typeof chosen !== 'string' || chosen === '') return;
      const stored = latest.current.config ?? ({} as Config);
      const folders = Array.isArray(stored.project_folders) ? stored.project_folders : [];
      if (folders.some((f) => folderKey(f.path) === folderKey(chosen))) {
        setError(FOLDER_TAKEN);
        return;
      }
      const answer = await backend.saveConfig({ ...stored, workspace: chosen });
      if (alive.current && isStatus(answer)) latest.current.onSaved(answer);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <>
      <div className="workspace-gone" role="alert">
        <h2>{WORKSPACE_GONE_TITLE}</h2>
        <p>{workspaceGoneText(path)}</p>
        <button type="button" className="primary" disabled={busy} onClick={() => void choose()}>
          Выбрать папку заново
        </button>
        {error !== '' && <div className="hint err">{error}</div>}
      </div>
      {picker.browser}
    </>
  );
}
