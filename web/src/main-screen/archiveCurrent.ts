// Archiving the shown session moves the screen off it: a message written next must not go into a
// session the user has just put away. The screen opens the session the sidebar's current list
// now starts with, or a new one when that list is empty, and tells the user which.

import { displayTitle, type SessionInfo } from '../sessions';

/** The session to show after `archived` went into the archive: the first of the current list. */
export function sessionAfterArchive(
  sessions: readonly SessionInfo[],
  archived: string,
  project: string | null,
): SessionInfo | null {
  let first: SessionInfo | null = null;
  for (const s of sessions) {
    if (s.id === archived || s.archived === true) continue;
    if (project !== null && s.project !== project) continue;
    // Pinned sessions head the list; otherwise the list's newest-first order holds.
    if (s.pinned === true) return s;
    first ??= s;
  }
  return first;
}

/** What the sidebar says once the archived session was replaced by `next` (null: a new one). */
export function archivedNotice(archived: SessionInfo | undefined, next: SessionInfo | null): string {
  const gone = `Сессия «${displayTitle(archived)}» перенесена в архив.`;
  return next === null ? `${gone} Открыта новая сессия.` : `${gone} Открыта сессия «${displayTitle(next)}».`;
}
