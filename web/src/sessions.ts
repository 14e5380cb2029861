// A session as the sessions list shows it.

export interface SessionInfo {
  id: string;
  /** May be empty: the display title is then "Новая сессия". */
  title: string;
  /** Unix milliseconds of the session file's last change. */
  updated: number;
  /** The session's project folder id, or null for the workspace itself. */
  project: string | null;
  pinned: boolean;
  archived: boolean;
  /**
   * Set when the session's file lies in the workspace but cannot be used (it does not parse, is a
   * link, cannot be read…): what was found, where, and what the user can do. Such a session cannot
   * be opened; it can be deleted.
   */
  problem?: string;
  /**
   * With `problem`, when the session's history is kept beside its file: the file's place as the
   * program names it, for the way out that sets aside only that entry and keeps the history and title.
   */
  clear?: string;
}

/** The title shown for a session whose file cannot be used and that has no title of its own. */
export function unusableTitle(id: string): string {
  return `Сессия ${id}`;
}

/** The title shown for a session. */
export function displayTitle(info: Pick<SessionInfo, 'title'> | null | undefined): string {
  const title = info?.title;
  return typeof title === 'string' && title !== '' ? title : 'Новая сессия';
}
