// What the main screen shows in place of its empty feed when the chosen workspace folder is no
// longer there (moved, renamed or deleted since it was chosen): without it the screen would look
// brand new, and the first sign of trouble would be a failed send.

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
  /** Opens the settings, where the workspace folder is chosen. */
  onChoose: () => void;
}

export function WorkspaceGone({ path, onChoose }: WorkspaceGoneProps) {
  return (
    <div className="workspace-gone" role="alert">
      <h2>{WORKSPACE_GONE_TITLE}</h2>
      <p>{workspaceGoneText(path)}</p>
      <button type="button" className="primary" onClick={onChoose}>
        Выбрать папку заново
      </button>
    </div>
  );
}
