// What the main screen shows in place of its empty feed when the chosen workspace folder is no
// longer there (moved, renamed or deleted since it was chosen), or is there but cannot serve (its
// hidden folder .kestrune made a link or a file since, say): without it the screen would look
// brand new, and the first sign of trouble would be a failed send. Its button asks for the folder
// at once (the native picker with a window, the page's own browser without one) and stores it;
// but first it looks again, since the folder may have been put back where it was: then the
// screen simply goes, with nothing to choose.

import { useEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { FOLDER_TAKEN, folderKey } from '../settings/FoldersForm';
import { folderRisk, homeFolder } from '../settings/folderRisk';
import { usePathPicker } from '../settings/usePathPicker';
import { isStatus, workspaceMissing, type Config, type Status } from '../status';

export const WORKSPACE_GONE_TITLE = 'Рабочая папка не найдена';
/** The title for a folder that is there but cannot serve (its hidden folder .kestrune is unusable). */
export const WORKSPACE_UNUSABLE_TITLE = 'Рабочая папка недоступна';

/** The title for a workspace that cannot serve: gone, or there with `problem` (the back-end's reason). */
export function workspaceGoneTitle(problem: string): string {
  return problem === '' ? WORKSPACE_GONE_TITLE : WORKSPACE_UNUSABLE_TITLE;
}

export function workspaceGoneText(path: string): string {
  return (
    `Папки ${path} больше нет: её переместили, переименовали или удалили после того, как выбрали. ` +
    'Поэтому здесь пусто — сессии, память и навыки этой папки не видны, а задачи не запустятся. ' +
    'Выберите папку заново: ту же на новом месте или другую.'
  );
}

export interface WorkspaceGoneProps {
  path: string;
  /**
   * Why the folder, which is there, cannot serve (the back-end's words, naming .kestrune and what to
   * do); empty for a folder that is gone.
   */
  problem?: string;
  /** The stored configuration: the chosen folder replaces its workspace, the rest stays. */
  config: Config | null | undefined;
  /** Receives the status answered by the save. */
  onSaved: (status: Status) => void;
  /** Receives a fresh status that finds the folder back in its place. */
  onBack: (status: Status) => void;
  /** Set when the choice was asked for elsewhere (the header's workspace button). */
  chooseAsked?: boolean;
  /** Told once the card has taken that request. */
  onChooseTaken?: () => void;
}

export function WorkspaceGone({
  path,
  problem = '',
  config,
  onSaved,
  onBack,
  chooseAsked = false,
  onChooseTaken,
}: WorkspaceGoneProps) {
  const picker = usePathPicker();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // A picked folder that holds the whole home folder, waiting for the user's word.
  const [risky, setRisky] = useState<{ path: string; why: string } | null>(null);
  const latest = useRef({ config, onSaved, onBack });
  latest.current = { config, onSaved, onBack };
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const store = async (chosen: string) => {
    const answer = await backend.saveConfig({ ...(latest.current.config ?? ({} as Config)), workspace: chosen });
    if (alive.current && isStatus(answer)) latest.current.onSaved(answer);
  };

  const run = async (step: () => Promise<void>) => {
    setBusy(true);
    setError('');
    setRisky(null);
    try {
      await step();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  // Whether the folder is back where it was: the fresh status then goes to the page, which leaves
  // this screen. A status that cannot be had counts as the folder still gone.
  const foundBack = async () => {
    const fresh = await backend.status().catch(() => null);
    if (!alive.current || !isStatus(fresh) || workspaceMissing(fresh)) return false;
    latest.current.onBack(fresh);
    return true;
  };

  const choose = () =>
    run(async () => {
      if ((await foundBack()) || !alive.current) return;
      const chosen = await picker.pick('folder');
      if (!alive.current || typeof chosen !== 'string' || chosen === '') return;
      const stored = latest.current.config ?? ({} as Config);
      const folders = Array.isArray(stored.project_folders) ? stored.project_folders : [];
      if (folders.some((f) => folderKey(f.path) === folderKey(chosen))) {
        setError(FOLDER_TAKEN);
        return;
      }
      const why = folderRisk(chosen, await homeFolder(), 'workspace');
      if (!alive.current) return;
      if (why !== '') {
        setRisky({ path: chosen, why });
        return;
      }
      await store(chosen);
    });

  const card = useRef<HTMLDivElement>(null);
  const chooseNow = useRef(choose);
  chooseNow.current = choose;
  useEffect(() => {
    if (!chooseAsked) return;
    onChooseTaken?.();
    card.current?.scrollIntoView({ block: 'nearest' });
    if (!busy) void chooseNow.current();
  }, [chooseAsked, onChooseTaken, busy]);

  return (
    <>
      <div ref={card} className="workspace-gone" role="alert">
        <h2>{workspaceGoneTitle(problem)}</h2>
        <p>{problem === '' ? workspaceGoneText(path) : problem}</p>
        <button type="button" className="primary" disabled={busy} onClick={() => void choose()}>
          {problem === '' ? 'Выбрать папку заново' : 'Выбрать другую папку'}
        </button>
        {risky && (
          <div className="folder-risk" role="alert">
            <div className="hint warn">{risky.why}</div>
            <div className="row">
              <button type="button" disabled={busy} onClick={() => void run(() => store(risky.path))}>
                Всё равно выбрать
              </button>
              <button
                type="button"
                className="ghost"
                onClick={() => {
                  setRisky(null);
                  void foundBack();
                }}
              >
                Отмена
              </button>
            </div>
          </div>
        )}
        {error !== '' && <div className="hint err">{error}</div>}
      </div>
      {picker.browser}
    </>
  );
}
