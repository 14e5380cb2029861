// The sessions as the sidebar draws and searches them: one entry per session, derived once per
// list (search keys included) and re-used across list reloads for sessions that did not change;
// which of them a view shows; and the time line of a row.

import { displayTitle, unusableTitle, type SessionInfo } from '../sessions';
import { lastName } from '../content/addresses';
import { readableText } from '../names';

const LOCALE = 'ru';

/** One session as the sidebar draws and searches it; derived once per list, not per keystroke. */
export interface SessionEntry {
  id: string;
  /** The stored title, possibly empty: the rename form starts from it. */
  stored: string;
  title: string;
  updated: number;
  project: string | null;
  pinned: boolean;
  archived: boolean;
  /** Why the session's file cannot be used (the back-end's text), or ''. */
  problem: string;
  /** The entry whose setting aside keeps the session (the back-end's place), or ''. */
  clear: string;
  /**
   * The project folder's path in the program's lossless form; empty when the session has none or it is
   * not connected.
   */
  path: string;
  /** Where the session lives, as the search results name it. */
  location: string;
  titleKey: string;
  pathKey: string;
}

/** Where a session lives: its folder's name (`path` in the lossless form), or why it has none. */
export function locationLabel(project: string | null, path: string): string {
  if (path !== '') return readableText(lastName(path.replace(/\/+$/, '')));
  return project !== null ? 'Проект отключён' : 'Рабочая папка';
}

/** The search key of a search text: trimmed and lower-cased for Russian. */
export function searchKey(text: string): string {
  return text.trim().normalize('NFC').toLocaleLowerCase(LOCALE);
}

/** What a list's sessions share with the others of their folder, worked out once per folder. */
interface Folder {
  location: string;
  pathKey: string;
}

function makeEntry(
  info: SessionInfo,
  project: string | null,
  path: string,
  folders: Map<string, Folder>,
): SessionEntry {
  const folderKey = path !== '' ? path : project !== null ? '\0project' : '\0workspace';
  let folder = folders.get(folderKey);
  if (folder === undefined) {
    folder = { location: locationLabel(project, path), pathKey: readableText(path).normalize('NFC').toLocaleLowerCase(LOCALE) };
    folders.set(folderKey, folder);
  }
  const problem = problemOf(info);
  const title = problem !== '' && !info.title ? unusableTitle(info.id) : displayTitle(info);
  return {
    id: info.id,
    stored: typeof info.title === 'string' ? info.title : '',
    title,
    updated: typeof info.updated === 'number' ? info.updated : Number.NaN,
    project,
    pinned: info.pinned === true,
    archived: info.archived === true,
    problem,
    clear: typeof info.clear === 'string' ? info.clear : '',
    path,
    location: folder.location,
    titleKey: title.normalize('NFC').toLocaleLowerCase(LOCALE),
    pathKey: folder.pathKey,
  };
}

function problemOf(info: SessionInfo): string {
  return typeof info.problem === 'string' ? info.problem : '';
}

function sameEntry(entry: SessionEntry, info: SessionInfo, path: string): boolean {
  return (
    entry.problem === problemOf(info) &&
    entry.clear === (typeof info.clear === 'string' ? info.clear : '') &&
    entry.stored === info.title &&
    entry.updated === info.updated &&
    entry.project === (typeof info.project === 'string' ? info.project : null) &&
    entry.pinned === (info.pinned === true) &&
    entry.archived === (info.archived === true) &&
    entry.path === path
  );
}

/**
 * The entries of a list, re-using the previous entry object of every session that did not change,
 * so that a list reload re-renders only the rows whose session changed.
 */
export function deriveEntries(
  items: readonly SessionInfo[],
  projectPaths: ReadonlyMap<string, string>,
  previous: ReadonlyMap<string, SessionEntry>,
): SessionEntry[] {
  const out: SessionEntry[] = [];
  const folders = new Map<string, Folder>();
  for (const info of items) {
    const project = typeof info.project === 'string' ? info.project : null;
    const path = project !== null ? (projectPaths.get(project) ?? '') : '';
    const old = previous.get(info.id);
    out.push(old && sameEntry(old, info, path) ? old : makeEntry(info, project, path, folders));
  }
  return out;
}

/** The entries the sidebar shows, pinned first, each group in the list's own order. */
export function visibleEntries(
  entries: readonly SessionEntry[],
  key: string,
  archiveView: boolean,
  project: string | null,
): SessionEntry[] {
  const pinned: SessionEntry[] = [];
  const rest: SessionEntry[] = [];
  for (const e of entries) {
    // A session whose file cannot be used has no known project: it shows in every project's list,
    // so that whoever works in the workspace sees it and can delete it.
    const shows =
      key !== ''
        ? e.titleKey.includes(key) || e.pathKey.includes(key)
        : e.archived === archiveView && (project === null || e.project === project || e.problem !== '');
    if (shows) (e.pinned ? pinned : rest).push(e);
  }
  return pinned.length === 0 ? rest : pinned.concat(rest);
}

// One formatter for every row: building one is far dearer than formatting with it.
const dateFormat = new Intl.DateTimeFormat(LOCALE, { dateStyle: 'short', timeStyle: 'short' });
const formatted = new Map<number, string>();

/** "13.12.2025, 07:23" for a Unix time in milliseconds; empty for a time that is no time. */
export function formatUpdated(ms: number): string {
  if (!Number.isFinite(ms) || Math.abs(ms) > 8.64e15) return '';
  let text = formatted.get(ms);
  if (text === undefined) {
    if (formatted.size > 20000) formatted.clear();
    text = dateFormat.format(ms);
    formatted.set(ms, text);
  }
  return text;
}
