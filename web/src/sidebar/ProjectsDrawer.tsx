// The projects panel: chooses the active project among the connected folders, or none (all
// projects). The back-end answers the choice with a new status, which goes to the page.

import { useEffect, useId, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { useFolderOpener } from '../content/desktopOpen';
import { Drawer } from '../review/Drawer';
import {
  agentsLeftOut,
  folderAddress,
  folderShownPath,
  isStatus,
  projectLeftOut,
  projectUnavailable,
  workspaceProjectsFolder,
  workspaceShownPath,
  type ProjectFolder,
  type SetStatus,
  type Status,
} from '../status';
import { ReadableName } from '../content/ReadableName';
import { folderName } from '../main-screen/projectChoice';
import { readableText } from '../names';
import { ErrorLine } from './ErrorLine';

export interface ProjectsDrawerProps {
  status: Status;
  /** Hands the status answered by project_select to the page. */
  onChange: SetStatus;
  onClose: () => void;
  /** Opens the settings dialog (the drawer closes itself first). */
  onSettings: () => void;
}

function connectedFolders(status: Status): ProjectFolder[] {
  const folders = status?.config?.project_folders;
  if (!Array.isArray(folders)) return [];
  return folders.filter(
    (f): f is ProjectFolder => f !== null && typeof f === 'object' && typeof f.id === 'string' && typeof f.path === 'string',
  );
}

export function ProjectsDrawer({ status, onChange, onClose, onSettings }: ProjectsDrawerProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const noteId = useId();
  const folderOpener = useFolderOpener();
  const busyRef = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const workspace = typeof status?.config?.workspace === 'string' ? status.config.workspace : '';
  const ownProjects = workspaceProjectsFolder(status);
  const active = typeof status?.config?.active_project === 'string' ? status.config.active_project : null;
  const folders = connectedFolders(status);

  const choose = async (project: string | null) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError('');
    try {
      const next = await backend.projectSelect(project);
      // A panel closed meanwhile drops the answer; the back-end's own status event follows the change.
      if (!alive.current) return;
      if (isStatus(next)) onChange(next);
      onClose();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const manage = () => {
    onClose();
    onSettings();
  };

  return (
    <Drawer title="Проекты" onClose={onClose}>
      <div className="project-home">
        <span className="muted small">Рабочая папка Kestrune</span>
        <span className="ellipsis" title={readableText(workspaceShownPath(status))}>
          <ReadableName address={workspaceShownPath(status)} plain />
        </span>
        <span className="muted small">Здесь остаются история и временные скрипты.</span>
      </div>
      {/* The workspace's own "@projects" folder, which the tools leave out: said with its place and
          the way to the workspace, where it can be renamed. */}
      {ownProjects !== '' && (
        <div className="project-agents-note hint warn">
          <span>{ownProjects}</span>
          <button
            type="button"
            className="ghost small-btn"
            onClick={() => {
              folderOpener.openFolder(folderAddress(status, workspace)).catch((e: unknown) => setError(errorText(e)));
            }}
          >
            Открыть рабочую папку
          </button>
        </div>
      )}
      <div className="project-choices" role="group" aria-label="Выбрать проект">
        <button
          type="button"
          className={active === null ? 'selected' : undefined}
          aria-pressed={active === null}
          disabled={busy}
          onClick={() => void choose(null)}
        >
          <span className="ellipsis">
            <b>Все проекты</b>
          </span>
          <span className="ellipsis muted small">Работа с несколькими папками</span>
        </button>
        {folders.map((folder, i) => {
          // The name and path as the status gives them losslessly, read out for a person.
          const name = folderName(status, folder.id);
          const shownPath = folderShownPath(status, folder.id);
          const selected = folder.id === active;
          // An AGENTS.md the agent does not see: said beside the folder, with the way to the folder
          // where the user can put it right.
          // A folder in the workspace's .kestrune is left out by the tools altogether: that is said first.
          // A folder gone from its place comes before both: nothing in it can be read or written.
          const gone = projectUnavailable(status, folder.id);
          const unused = projectLeftOut(status, folder.id);
          const leftOut = gone !== '' ? gone : unused !== '' ? unused : agentsLeftOut(status, folder.id);
          const note = `${noteId}-${i}`;
          return (
            <div className={gone !== '' ? 'project-choice unavailable' : 'project-choice'} key={folder.id}>
              <button
                type="button"
                className={selected ? 'selected' : undefined}
                aria-pressed={selected}
                aria-describedby={leftOut !== '' ? note : undefined}
                disabled={busy}
                onClick={() => void choose(folder.id)}
              >
                <span className="ellipsis" title={readableText(name)}>
                  <b>
                    <ReadableName address={name} plain />
                  </b>
                </span>
                <span className="ellipsis small" title={readableText(shownPath)}>
                  <ReadableName address={shownPath} plain />
                </span>
                {gone !== '' ? (
                  <span className="ellipsis warn small">Папка недоступна</span>
                ) : unused !== '' ? (
                  <span className="ellipsis warn small">Инструменты агента не видят эту папку</span>
                ) : leftOut === '' ? (
                  <span className="ellipsis muted small">Память проекта: AGENTS.md</span>
                ) : (
                  <span className="ellipsis warn small">Память проекта: AGENTS.md не используется</span>
                )}
              </button>
              {leftOut !== '' && (
                <div className="project-agents-note hint warn">
                  <span id={note}>{leftOut}</span>
                  {/* A folder that is not there cannot be opened: the way on is the settings' button below. */}
                  {gone === '' && (
                    <button
                      type="button"
                      className="ghost small-btn"
                      onClick={() => {
                        folderOpener.openFolder(folderAddress(status, folder.path)).catch((e: unknown) => setError(errorText(e)));
                      }}
                    >
                      Открыть папку
                    </button>
                  )}
                </div>
              )}
            </div>
          );
        })}
      </div>
      {folders.length === 0 && (
        <p className="muted small">Добавьте папки клиентов или проектов, чтобы переключаться между ними.</p>
      )}
      <ErrorLine text={error} />
      {folderOpener.dialog}
      <div className="actions">
        <button type="button" className="primary" onClick={manage}>
          Управлять папками
        </button>
      </div>
    </Drawer>
  );
}
