// The main screen's header, in two groups: where the user works (the workspace, the project, the
// model), and the state and tools. When both do not fit on one line the tools take a second one, so no
// pill is ever cut; which of the two layouts holds depends on the window's width and the tools' width
// alone, so a pill whose text changes moves nothing else.

import { lastName } from '../content/addresses';
import { FolderIcon, GearIcon } from '../content/icons';
import { NameParts } from '../content/ReadableName';
import { readableName, readableText } from '../names';
import { workspaceShownPath, type Status } from '../status';
import { activeProjectName, modelLabel, projectTroubleLabel, type FolderTrouble } from './projectChoice';
import { StatusPills } from './StatusPills';
import { workspaceGoneTitle } from './WorkspaceGone';

export interface WorkspaceHeaderProps {
  status: Status;
  workspaceGone: boolean;
  /** Why the workspace cannot serve although it is there; "" otherwise. */
  workspaceTrouble: string;
  foldersTrouble: readonly FolderTrouble[];
  onWorkspace: () => void;
  onProjects: () => void;
  onTasks: () => void;
  onSettings: () => void;
  /** Sessions whose agent waits for an answer, other than the shown one. */
  waitingElsewhere: readonly string[];
  onOpenSession: (id: string) => void;
  runningCount: number;
  sidebarShown: boolean;
  onToggleSidebar: () => void;
  openSkillsSetup: () => void;
  openMemory: (scope: 'global' | 'workspace') => void;
}

export function WorkspaceHeader(props: WorkspaceHeaderProps) {
  const { status, workspaceGone, foldersTrouble, runningCount } = props;
  const workspace = workspaceShownPath(status);
  const workspacePlace = readableText(workspace);
  const project = activeProjectName(status);
  const projectText = project === null ? 'Все проекты' : readableText(project);
  return (
    <header>
      <div className="head-where">
        <span className="brand">Kestrune</span>
        <button
          type="button"
          className={workspaceGone ? 'folder gone' : 'folder'}
          title={workspaceGone ? `${workspaceGoneTitle(props.workspaceTrouble)}: ${workspacePlace}` : workspacePlace}
          onClick={props.onWorkspace}
        >
          <FolderIcon />
          <span className="ellipsis readable-name">
            {' Kestrune: '}
            <NameParts parts={readableName(lastName(workspace.replace(/\/+$/, ''))).parts} />
          </span>
        </button>
        <button
          type="button"
          className={foldersTrouble.length > 0 ? 'ghost project-btn gone' : 'ghost project-btn'}
          title={foldersTrouble.length > 0 ? foldersTrouble.map((t) => t.why).join('\n') : projectText}
          aria-haspopup="dialog"
          onClick={props.onProjects}
        >
          <span className="ellipsis readable-name">
            {'Проект: '}
            {project === null ? projectText : <NameParts parts={readableName(project).parts} />}
            {projectTroubleLabel(status, foldersTrouble)}
          </span>{' '}
          ▾
        </button>
        <span className="pill model-pill" title="Модель">
          {modelLabel(status)}
        </span>
      </div>
      <div className="head-tools">
        {props.waitingElsewhere.length > 0 && (
          <button
            type="button"
            className="pill bad waiting-pill"
            title="Агент в другой сессии ждёт разрешения"
            onClick={() => props.onOpenSession(props.waitingElsewhere[0])}
          >
            ❓ Ждёт ответа в другой сессии
          </button>
        )}
        <StatusPills status={status} openSkillsSetup={props.openSkillsSetup} openMemory={props.openMemory} />
        <button type="button" className="ghost tasks-btn" aria-haspopup="dialog" onClick={props.onTasks}>
          Задачи · {runningCount}
        </button>
        <button
          type="button"
          className="ghost sessions-btn"
          aria-expanded={props.sidebarShown}
          aria-controls="session-sidebar"
          onClick={props.onToggleSidebar}
        >
          Сессии{runningCount > 0 ? ` · ${runningCount} в работе` : ''}
        </button>
        <button
          type="button"
          className="icon-btn"
          title="Настройки"
          aria-label="Настройки"
          aria-haspopup="dialog"
          onClick={props.onSettings}
        >
          <GearIcon />
        </button>
      </div>
    </header>
  );
}
