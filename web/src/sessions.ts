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
}

/** The title shown for a session. */
export function displayTitle(info: Pick<SessionInfo, 'title'> | null | undefined): string {
  const title = info?.title;
  return typeof title === 'string' && title !== '' ? title : 'Новая сессия';
}
