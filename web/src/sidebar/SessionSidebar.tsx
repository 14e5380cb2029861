// The left column of the main screen: the sessions of the workspace for the active project, the
// archive, a search over every session, and the row actions (open, pin, archive, rename, delete).
// The list can hold thousands of sessions: the derived data (search keys included) is computed
// once per list, a list reload re-uses the entries that did not change, and only the rows in and
// near the visible part of the list are drawn (SessionList), each placed at its own top.

import { NameParts, ReadableName } from '../content/ReadableName';
import { readableName } from '../names';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { WaitingAsks } from '../main-screen/waiting';
import type { SessionInfo } from '../sessions';
import type { KeptProblem } from '../status';
import { ErrorLine } from './ErrorLine';
import { deriveEntries, searchKey, visibleEntries, type SessionEntry } from './sessionEntries';
import { SessionList } from './SessionList';
import { useSessionEdits, type SessionEditCallbacks } from './useSessionEdits';

export { deriveEntries, formatUpdated, locationLabel, searchKey, visibleEntries } from './sessionEntries';
export type { SessionEntry } from './sessionEntries';
export { TITLE_LIMIT } from './RenameForm';

export interface SessionSidebarProps extends SessionEditCallbacks {
  items: SessionInfo[];
  /** Id of the shown session. */
  current: string;
  /** The active project id, or null (all projects). */
  project: string | null;
  /** Project id → folder path, from the configuration's project_folders. */
  projectPaths: ReadonlyMap<string, string>;
  /** Sessions whose agent runs. */
  busy: ReadonlySet<string>;
  /** Session id → open permission requests, from live events. */
  asks: WaitingAsks;
  /** True until the first list arrived. */
  loading: boolean;
  /** The header's toggle hid the column; it keeps all it holds until shown again. */
  hidden?: boolean;
  /** The workspace folder is gone: no session can be listed or made until it is chosen again. */
  unavailable?: boolean;
  /** Why the sessions folder is not entered, with its way out; the list is empty meanwhile. */
  sessionsProblem?: string | null;
  /**
   * The address the way out of `sessionsProblem` takes, as the status gives it; null when it offers
   * none; left out when the status gives no places (the text names it).
   */
  sessionsClear?: string | null;
  /**
   * The folders of the chosen project that cannot be worked in now (gone from their place), each with
   * its name, its place and why in the back-end's words: said above the list, whose sessions live there.
   */
  foldersTrouble?: readonly { name: string; path: string; why: string }[];
  /** Other kept entries in trouble (the trash, the skills folder), each said with its own way out. */
  keptProblems?: readonly KeptProblem[] | null;
  /** The way out of `sessionsProblem` was taken: the status and the list are asked again. */
  onSessionsCleared?: () => void;
  // Each callback resolves when the work is done and rejects with the error text.
  onOpen: (id: string) => Promise<unknown>;
  onNew: () => Promise<unknown>;
}

/** What the list says while the workspace folder is gone. */
export const WORKSPACE_UNAVAILABLE = 'Рабочая папка недоступна — сессии появятся, когда вы выберете её заново.';

function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

const NO_ROWS: SessionEntry[] = [];

// Memoized: the main screen draws again for every frame of a streamed answer, the sidebar only when
// its own inputs change.
export const SessionSidebar = memo(function SessionSidebar(props: SessionSidebarProps) {
  const { items, current, project, projectPaths, busy, asks, loading, hidden = false, unavailable = false } = props;
  const sessionsProblem = props.sessionsProblem ?? '';
  const callbacks = useRef(props);
  callbacks.current = props;

  const [search, setSearch] = useState('');
  const [archiveView, setArchiveView] = useState(false);
  const edits = useSessionEdits(callbacks);
  // What the way out of the sessions folder's problem said it did (where the folder went, how to have
  // the sessions back): kept once the problem is gone, until the user has read it.
  const [asideNotice, setAsideNotice] = useState('');
  const rowCleared = useCallback(() => callbacks.current.onSessionsCleared?.(), []);

  const previous = useRef<ReadonlyMap<string, SessionEntry>>(new Map());
  const entries = useMemo(() => deriveEntries(items, projectPaths, previous.current), [items, projectPaths]);
  useEffect(() => {
    previous.current = new Map(entries.map((e) => [e.id, e]));
  }, [entries]);

  const key = searchKey(search);
  const searching = key !== '';
  const lastShown = useRef<SessionEntry[]>([]);
  const shown = useMemo(() => {
    const next = visibleEntries(entries, key, archiveView, project);
    return sameItems(lastShown.current, next) ? lastShown.current : next;
  }, [entries, key, archiveView, project]);
  useEffect(() => {
    lastShown.current = shown;
  }, [shown]);
  const listKey = searching ? `search:${key}` : `${archiveView ? 'archive' : 'current'}:${project ?? ''}`;

  const { clearNotice } = edits;
  const open = useCallback((id: string) => {
    clearNotice();
    // A failed switch is reported by the main screen; nothing is left to do here.
    callbacks.current.onOpen(id).catch(() => {});
  }, [clearNotice]);

  const newSession = () => {
    clearNotice();
    setArchiveView(false);
    setSearch('');
    callbacks.current.onNew().catch(() => {});
  };

  let empty = '';
  if (unavailable) empty = WORKSPACE_UNAVAILABLE;
  else if (loading) empty = 'Загрузка сессий…';
  else if (shown.length === 0 && sessionsProblem !== '') empty = '';
  else if (shown.length === 0) empty = searching ? 'Ничего не найдено' : archiveView ? 'Архив пуст' : 'Здесь появятся ваши сессии';

  return (
    // Hidden, not removed: the search, the view and an open form are still there when it comes back.
    <aside id="session-sidebar" className="session-sidebar" aria-label="Сессии рабочей папки" hidden={hidden}>
      <h2 className="session-heading" style={{ margin: 0, fontSize: 'inherit' }}>
        <span>Сессии</span>
        <span className="muted small">{unavailable ? 0 : shown.length}</span>
      </h2>
      <button
        type="button"
        className="primary new-session"
        disabled={unavailable}
        title={unavailable ? 'Сначала выберите рабочую папку заново' : undefined}
        onClick={newSession}
      >
        + Новая сессия
      </button>
      <input
        type="search"
        className="session-search"
        placeholder="Поиск по всем проектам…"
        aria-label="Найти сессию во всех проектах"
        value={search}
        onChange={(e) => {
          clearNotice();
          setSearch(e.target.value);
        }}
      />
      {!searching && (
        <div className="session-list-mode" role="group" aria-label="Показать сессии">
          <button
            type="button"
            className={archiveView ? 'tab small-btn' : 'tab small-btn on'}
            data-label="Текущие"
            aria-pressed={!archiveView}
            onClick={() => {
              clearNotice();
              setArchiveView(false);
            }}
          >
            Текущие
          </button>
          <button
            type="button"
            className={archiveView ? 'tab small-btn on' : 'tab small-btn'}
            data-label="Архив"
            aria-pressed={archiveView}
            onClick={() => {
              clearNotice();
              setArchiveView(true);
            }}
          >
            Архив
          </button>
        </div>
      )}
      {!unavailable && (
        <ErrorLine
          text={sessionsProblem}
          clear={props.sessionsClear}
          onCleared={(said) => {
            setAsideNotice(said);
            callbacks.current.onSessionsCleared?.();
          }}
        />
      )}
      {!unavailable &&
        (props.keptProblems ?? []).map((kept) => (
          <ErrorLine
            key={kept.place}
            text={kept.problem}
            clear={kept.clear}
            onCleared={(said) => {
              setAsideNotice(said);
              callbacks.current.onSessionsCleared?.();
            }}
          />
        ))}
      {asideNotice !== '' && sessionsProblem === '' && (
        <div className="session-notice small session-aside-notice" role="status">
          <div>{asideNotice}</div>
          <button type="button" className="small-btn" onClick={() => setAsideNotice('')}>
            Понятно
          </button>
        </div>
      )}
      {/* Short here, beside the list: the folder and its place; the whole text, with what to do, is
          its tooltip and stands in the projects panel. */}
      {!unavailable &&
        (props.foldersTrouble ?? []).map((t) => (
          <div key={t.path} className="warn small session-folder-trouble" role="status" title={t.why}>
            <b className="readable-name">
              {'Папка «'}
              <NameParts parts={readableName(t.name).parts} />
              {'» недоступна'}
            </b>
            <ReadableName className="session-folder-place" address={t.path} plain />
          </div>
        ))}
      <ErrorLine text={edits.actionError} />
      {edits.actionNotice !== '' && (
        <div className="session-notice small" role="status">
          {edits.actionNotice}
        </div>
      )}
      <SessionList
        rows={unavailable ? NO_ROWS : shown}
        searching={searching}
        listKey={listKey}
        empty={empty}
        current={current}
        busy={busy}
        asks={asks}
        actionBusy={edits.actionBusy}
        renaming={edits.renaming}
        deleting={edits.deleting}
        editText={edits.editText}
        editBusy={edits.editBusy}
        editError={edits.editError}
        open={open}
        pin={edits.pin}
        archive={edits.archive}
        rename={edits.rename}
        askDelete={edits.askDelete}
        cleared={rowCleared}
        setEditText={edits.setEditText}
        submitRename={edits.submitRename}
        leaveRename={edits.leaveRename}
        confirmDelete={edits.confirmDelete}
        leaveDelete={edits.leaveDelete}
      />
    </aside>
  );
});
