// The left column of the main screen: the sessions of the workspace for the active project, the
// archive, a search over every session, and the row actions (open, pin, archive, rename, delete).
// The list can hold thousands of sessions: the derived data (search keys included) is computed
// once per list, a list reload re-uses the entries that did not change, and only the rows in and
// near the visible part of the list are drawn (windowing.ts), each placed at its own top.

import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type FormEvent,
  type KeyboardEvent,
} from 'react';
import { errorText } from '../bridge';
import { ArchiveIcon, PinIcon } from '../content/icons';
import type { WaitingAsks } from '../main-screen/waiting';
import { displayTitle, type SessionInfo } from '../sessions';
import { lastComponent, takeChars } from '../text';
import { anchorAt, drawnIndices, rowTops, visibleRange } from './windowing';
import { ErrorLine } from './ErrorLine';

export interface SessionSidebarProps {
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
  // Each callback resolves when the work is done and rejects with the error text.
  onOpen: (id: string) => Promise<void>;
  onNew: () => Promise<void>;
  onRename: (id: string, title: string) => Promise<void>;
  onPin: (id: string, pinned: boolean) => Promise<void>;
  onArchive: (id: string, archived: boolean) => Promise<void>;
  onDelete: (id: string) => Promise<void>;
}

/** The back-end's limit for a session title, in characters (code points). */
export const TITLE_LIMIT = 120;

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
  /** The project folder's path; empty when the session has none or it is not connected. */
  path: string;
  /** Where the session lives, as the search results name it. */
  location: string;
  titleKey: string;
  pathKey: string;
}

/** Where a session lives: its folder's last part, or why it has none. */
export function locationLabel(project: string | null, path: string): string {
  if (path !== '') return lastComponent(path);
  return project !== null ? 'Проект отключён' : 'Рабочая папка';
}

/** The search key of a search text: trimmed and lower-cased for Russian. */
export function searchKey(text: string): string {
  return text.trim().toLocaleLowerCase(LOCALE);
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
    folder = { location: locationLabel(project, path), pathKey: path.toLocaleLowerCase(LOCALE) };
    folders.set(folderKey, folder);
  }
  const title = displayTitle(info);
  return {
    id: info.id,
    stored: typeof info.title === 'string' ? info.title : '',
    title,
    updated: typeof info.updated === 'number' ? info.updated : Number.NaN,
    project,
    pinned: info.pinned === true,
    archived: info.archived === true,
    path,
    location: folder.location,
    titleKey: title.toLocaleLowerCase(LOCALE),
    pathKey: folder.pathKey,
  };
}

function sameEntry(entry: SessionEntry, info: SessionInfo, path: string): boolean {
  return (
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
    const shows =
      key !== ''
        ? e.titleKey.includes(key) || e.pathKey.includes(key)
        : e.archived === archiveView && (project === null || e.project === project);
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

type Meta = 'ask' | 'busy' | 'time';

/** Where a drawn row stands: its top in the list, and its place among all shown rows. */
interface Place {
  top: number;
  /** 1-based. */
  position: number;
  setSize: number;
}

/** The attributes that place a row: assistive technology learns the whole list's size from them. */
function placed(id: string, { top, position, setSize }: Place) {
  return { 'data-id': id, 'aria-posinset': position, 'aria-setsize': setSize, style: { top } };
}

interface RowProps extends Place {
  entry: SessionEntry;
  active: boolean;
  meta: Meta;
  running: boolean;
  actionBusy: boolean;
  open: (id: string) => void;
  pin: (id: string, pinned: boolean) => void;
  archive: (id: string, archived: boolean) => void;
  rename: (entry: SessionEntry) => void;
  askDelete: (id: string) => void;
}

const SessionRow = memo(function SessionRow({
  entry,
  active,
  meta,
  running,
  actionBusy,
  open,
  pin,
  archive,
  rename,
  askDelete,
  top,
  position,
  setSize,
}: RowProps) {
  const { id, title, pinned, archived } = entry;
  const archiveText = archived ? 'Вернуть из архива' : 'Архивировать';
  const when = meta === 'time' ? formatUpdated(entry.updated) : '';
  return (
    <div
      className={active ? 'session-row active' : 'session-row'}
      role="listitem"
      {...placed(id, { top, position, setSize })}
    >
      <button
        type="button"
        className="session-open"
        aria-current={active ? 'page' : undefined}
        title={title}
        onClick={() => open(id)}
      >
        <span className="session-title">{title}</span>
        {/* Drawn always; the stylesheet shows it only in a list that is searching. */}
        <span className="session-location" title={entry.path || undefined}>
          {archived ? `${entry.location} · архив` : entry.location}
        </span>
        {meta === 'ask' ? (
          <span className="session-meta">
            <span className="warn">Ждёт разрешения</span>
          </span>
        ) : meta === 'busy' ? (
          <span className="session-meta">Агент работает</span>
        ) : (
          <time className="session-meta" dateTime={when === '' ? undefined : new Date(entry.updated).toISOString()}>
            {when}
          </time>
        )}
      </button>
      <button
        type="button"
        className="session-pin"
        aria-label={`Закрепить сессию «${title}»`}
        aria-pressed={pinned}
        title={pinned ? 'Открепить' : 'Закрепить'}
        disabled={actionBusy}
        onClick={() => pin(id, !pinned)}
      >
        <PinIcon size={15} />
      </button>
      <button
        type="button"
        className="session-action"
        aria-label={`${archiveText} сессию «${title}»`}
        title={archived ? 'Вернуть из архива' : 'В архив'}
        disabled={actionBusy}
        onClick={() => archive(id, !archived)}
      >
        <ArchiveIcon size={15} restore={archived} />
      </button>
      <button
        type="button"
        className="session-edit"
        aria-label={`Переименовать сессию «${title}»`}
        title="Переименовать"
        onClick={() => rename(entry)}
      >
        ✎
      </button>
      <button
        type="button"
        className="session-delete"
        aria-label={`Удалить сессию «${title}»`}
        title={running ? 'Сначала остановите агента' : 'Удалить'}
        disabled={running}
        onClick={() => askDelete(id)}
      >
        🗑
      </button>
    </div>
  );
});

interface RenameFormProps {
  id: string;
  place: Place;
  /** The text the form starts from; the form keeps its own text so typing re-renders it alone. */
  initial: string;
  busy: boolean;
  error: string;
  /** Reports every change, so the text outlives the form when the row leaves the list and returns. */
  onText: (text: string) => void;
  onSubmit: (text: string) => void;
  onCancel: () => void;
}

function RenameForm({ id, place, initial, busy, error, onText, onSubmit, onCancel }: RenameFormProps) {
  const [text, setText] = useState(initial);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
  }, []);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit(text);
  };
  const key = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape' && !busy) {
      e.preventDefault();
      onCancel();
    }
  };
  const change = (value: string) => {
    // The back-end counts characters, not UTF-16 units: the cut never splits a pair.
    const next = takeChars(value, TITLE_LIMIT);
    setText(next);
    onText(next);
  };
  return (
    <form className="session-row session-form" role="listitem" {...placed(id, place)} onSubmit={submit}>
      <input
        ref={field}
        type="text"
        aria-label="Название сессии"
        value={text}
        disabled={busy}
        onChange={(e) => change(e.target.value)}
        onKeyDown={key}
      />
      <div className="row">
        <button type="submit" className="primary small-btn" disabled={busy || text.trim() === ''}>
          Сохранить
        </button>
        <button type="button" className="small-btn" disabled={busy} onClick={onCancel}>
          Отмена
        </button>
      </div>
      <ErrorLine text={error} />
    </form>
  );
}

interface DeleteConfirmProps {
  id: string;
  place: Place;
  title: string;
  busy: boolean;
  error: string;
  onDelete: () => void;
  onCancel: () => void;
}

function DeleteConfirm({ id, place, title, busy, error, onDelete, onCancel }: DeleteConfirmProps) {
  return (
    <div className="session-row session-form" role="listitem" {...placed(id, place)}>
      <div className="small">{`Удалить сессию «${title}»? История сообщений будет стёрта.`}</div>
      <div className="row">
        <button type="button" className="danger small-btn" disabled={busy} onClick={onDelete}>
          Удалить
        </button>
        <button type="button" className="small-btn" disabled={busy} onClick={onCancel}>
          Отмена
        </button>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}

function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Heights assumed for rows not drawn yet, until measured rows give a better average: a row is
// about 50px with a one-line title and 70px with two; a search result shows one line (16px) more.
const ROW_ESTIMATE = 60;
const FOUND_ROW_ESTIMATE = 76;
const RENAME_ESTIMATE = 78;
const DELETE_ESTIMATE = 110;

type RowKind = 'row' | 'rename' | 'delete';

/**
 * The heights of rows that have been drawn. A row is remembered by its entry, which a list reload
 * renews only for a changed session, and apart for search results, which show one line more.
 */
class RowHeights {
  private readonly rows = [new WeakMap<SessionEntry, number>(), new WeakMap<SessionEntry, number>()];
  private readonly forms = new Map<string, number>();
  private readonly sum = [0, 0];
  private readonly count = [0, 0];

  /**
   * The height of a row not measured yet: the average of the measured ones; for the first search,
   * the rows measured outside it and a line more, so that its rows rarely move once measured.
   */
  private estimate(searching: boolean): number {
    const m = searching ? 1 : 0;
    if (this.count[m] > 0) return this.sum[m] / this.count[m];
    if (searching && this.count[0] > 0) return this.sum[0] / this.count[0] + (FOUND_ROW_ESTIMATE - ROW_ESTIMATE);
    return searching ? FOUND_ROW_ESTIMATE : ROW_ESTIMATE;
  }

  /** The height of every row of a list, measured or estimated. */
  all(
    rows: readonly SessionEntry[],
    searching: boolean,
    renaming: string | null,
    deleting: string | null,
  ): Float64Array {
    const known = this.rows[searching ? 1 : 0];
    const estimate = this.estimate(searching);
    const out = new Float64Array(rows.length);
    for (let i = 0; i < rows.length; i++) {
      const entry = rows[i];
      if (entry.id === renaming) out[i] = this.forms.get(`rename:${entry.id}`) ?? RENAME_ESTIMATE;
      else if (entry.id === deleting) out[i] = this.forms.get(`delete:${entry.id}`) ?? DELETE_ESTIMATE;
      else out[i] = known.get(entry) ?? estimate;
    }
    return out;
  }

  /** Remembers a drawn row's height. */
  note(entry: SessionEntry, kind: RowKind, searching: boolean, height: number): void {
    if (kind !== 'row') {
      this.forms.set(`${kind}:${entry.id}`, height);
      return;
    }
    const m = searching ? 1 : 0;
    const old = this.rows[m].get(entry);
    if (old === height) return;
    this.sum[m] += height - (old ?? 0);
    if (old === undefined) this.count[m] += 1;
    this.rows[m].set(entry, height);
  }
}

interface ListProps {
  rows: readonly SessionEntry[];
  searching: boolean;
  /** Names the list asked for (search, view, project): another one starts from its top. */
  listKey: string;
  /** The text in place of the rows (loading, nothing found), or empty. */
  empty: string;
  current: string;
  busy: ReadonlySet<string>;
  asks: WaitingAsks;
  actionBusy: boolean;
  renaming: string | null;
  deleting: string | null;
  /** The rename text to start a (re)mounted form from. */
  editText: { readonly current: string };
  editBusy: boolean;
  editError: string;
  open: (id: string) => void;
  pin: (id: string, pinned: boolean) => void;
  archive: (id: string, archived: boolean) => void;
  rename: (entry: SessionEntry) => void;
  askDelete: (id: string) => void;
  setEditText: (text: string) => void;
  submitRename: (text: string) => void;
  leaveRename: () => void;
  confirmDelete: () => void;
  leaveDelete: () => void;
}

/**
 * The scrolling list. It draws the rows in and near its visible part, each at its top, inside a
 * box as high as all rows together, so the scroll bar spans the whole list. Drawn rows are measured
 * before anything is painted; the row at the top of the view is held in place when heights or
 * the list change above it. The rename form, the delete confirmation and the focused row stay
 * drawn wherever the list is scrolled, so they keep their text and focus.
 */
const SessionList = memo(function SessionList(props: ListProps) {
  const { rows, searching, listKey, empty, current, busy, asks, actionBusy, renaming, deleting, editBusy, editError } =
    props;
  const box = useRef<HTMLDivElement>(null);
  const sizer = useRef<HTMLDivElement>(null);
  const [heights] = useState(() => new RowHeights());
  // Bumped when a drawn row's height changed: the tops are computed anew.
  const [measured, setMeasured] = useState(0);
  const [viewport, setViewport] = useState(0);
  const [focused, setFocused] = useState<string | null>(null);
  const [scroll, setScroll] = useState({ key: listKey, top: 0 });
  let scrollTop = scroll.top;
  if (scroll.key !== listKey) {
    scrollTop = 0;
    setScroll({ key: listKey, top: 0 });
  }

  const [laid, tops] = useMemo(() => {
    const all = heights.all(rows, searching, renaming, deleting);
    return [all, rowTops(all)];
    // `measured` stands for the heights remembered in `heights`.
  }, [heights, rows, searching, renaming, deleting, measured]);
  const kept = useMemo(
    () => [renaming, deleting, focused].map((id) => (id === null ? -1 : rows.findIndex((e) => e.id === id))),
    [rows, renaming, deleting, focused],
  );
  const drawn = drawnIndices(visibleRange(tops, scrollTop, viewport), kept, rows.length);

  // What the scroll handler needs of the latest layout.
  const latest = useRef({ rows, tops });
  // The row at the top of the view, and its top when it was there.
  const anchor = useRef<{ id: string; top: number } | null>(null);
  const shownKey = useRef(listKey);
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<Element>());
  const seen = useRef(new WeakMap<Element, number>());

  const holdAnchor = (list: HTMLElement, rowsNow: readonly SessionEntry[], topsNow: Float64Array) => {
    const at = anchorAt(topsNow, list.scrollTop);
    anchor.current = at && { id: rowsNow[at.index].id, top: topsNow[at.index] };
  };

  // Heights that change without a render (a font arriving, a zoom) and a resized window.
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver((changes) => {
      for (const change of changes) {
        const node = change.target as HTMLElement;
        if (node === box.current) setViewport(node.clientHeight);
        else if (Math.abs((seen.current.get(node) ?? -1) - node.getBoundingClientRect().height) >= 0.5) {
          setMeasured((n) => n + 1);
        }
      }
    });
    if (box.current) ro.observe(box.current);
    observer.current = ro;
    const nodes = observed.current;
    return () => {
      ro.disconnect();
      observer.current = null;
      nodes.clear();
    };
  }, []);

  useLayoutEffect(() => {
    latest.current = { rows, tops };
    const list = box.current;
    if (list === null) return;
    if (list.clientHeight !== viewport) setViewport(list.clientHeight);

    // Measure the rows just drawn; rows not as high as they were laid out for are laid out anew
    // before the paint.
    const nodes = sizer.current ? Array.from(sizer.current.children) : [];
    let changed = false;
    for (let k = 0; k < drawn.length && k < nodes.length; k++) {
      const entry = rows[drawn[k]];
      const height = nodes[k].getBoundingClientRect().height;
      seen.current.set(nodes[k], height);
      // No layout (a test's DOM) measures nothing: the estimates stay.
      if (height <= 0) continue;
      const kind: RowKind = entry.id === renaming ? 'rename' : entry.id === deleting ? 'delete' : 'row';
      heights.note(entry, kind, searching, height);
      if (Math.abs(height - laid[drawn[k]]) >= 0.5) changed = true;
    }
    const ro = observer.current;
    if (ro !== null) {
      const now = new Set(nodes);
      for (const node of observed.current) {
        if (!now.has(node)) {
          ro.unobserve(node);
          observed.current.delete(node);
        }
      }
      for (const node of nodes) {
        if (!observed.current.has(node)) {
          ro.observe(node);
          observed.current.add(node);
        }
      }
    }
    if (changed) {
      setMeasured((n) => n + 1);
      return;
    }

    if (shownKey.current !== listKey) {
      shownKey.current = listKey;
      list.scrollTop = 0;
    } else if (anchor.current !== null) {
      // Moved by what changed above it: the view moves as much. (A relative move keeps a scroll
      // the user made since, whose event has not arrived yet.)
      const { id, top } = anchor.current;
      const index = rows.findIndex((e) => e.id === id);
      if (index >= 0 && Math.abs(tops[index] - top) >= 0.5) list.scrollTop += tops[index] - top;
    }
    holdAnchor(list, rows, tops);
    const top = list.scrollTop;
    if (top !== scrollTop) setScroll((s) => (s.top === top ? s : { key: s.key, top }));
  });

  const onScroll = () => {
    const list = box.current;
    if (list === null) return;
    holdAnchor(list, latest.current.rows, latest.current.tops);
    const top = list.scrollTop;
    setScroll((s) => (s.top === top ? s : { key: s.key, top }));
  };

  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    const row = (e.target as Element).closest('[data-id]');
    setFocused(row === null ? null : row.getAttribute('data-id'));
  };
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setFocused(null);
  };

  const setSize = rows.length;
  return (
    <div
      ref={box}
      className={searching ? 'session-list searching' : 'session-list'}
      role="list"
      aria-label="История сессий"
      onScroll={onScroll}
      onFocus={onFocus}
      onBlur={onBlur}
    >
      {empty !== '' && (
        <div className="muted small" role="listitem">
          {empty}
        </div>
      )}
      {rows.length > 0 && (
        <div ref={sizer} className="session-rows" style={{ height: tops[rows.length] }}>
          {drawn.map((index) => {
            const entry = rows[index];
            const top = tops[index];
            const position = index + 1;
            if (entry.id === renaming) {
              return (
                <RenameForm
                  key={entry.id}
                  id={entry.id}
                  place={{ top, position, setSize }}
                  initial={props.editText.current}
                  busy={editBusy}
                  error={editError}
                  onText={props.setEditText}
                  onSubmit={props.submitRename}
                  onCancel={props.leaveRename}
                />
              );
            }
            if (entry.id === deleting) {
              return (
                <DeleteConfirm
                  key={entry.id}
                  id={entry.id}
                  place={{ top, position, setSize }}
                  title={entry.title}
                  busy={editBusy}
                  error={editError}
                  onDelete={props.confirmDelete}
                  onCancel={props.leaveDelete}
                />
              );
            }
            const asked = asks.get(entry.id) ?? 0;
            const running = busy.has(entry.id);
            return (
              <SessionRow
                key={entry.id}
                entry={entry}
                active={entry.id === current}
                meta={asked > 0 ? 'ask' : running ? 'busy' : 'time'}
                running={running}
                actionBusy={actionBusy}
                open={props.open}
                pin={props.pin}
                archive={props.archive}
                rename={props.rename}
                askDelete={props.askDelete}
                top={top}
                position={position}
                setSize={setSize}
              />
            );
          })}
        </div>
      )}
    </div>
  );
});

export function SessionSidebar(props: SessionSidebarProps) {
  const { items, current, project, projectPaths, busy, asks, loading } = props;
  const callbacks = useRef(props);
  callbacks.current = props;

  const [search, setSearch] = useState('');
  const [archiveView, setArchiveView] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [editBusy, setEditBusy] = useState(false);
  const [editError, setEditError] = useState('');
  const [actionBusy, setActionBusy] = useState(false);
  const [actionError, setActionError] = useState('');
  // The rename text lives in the form; this copy only restores a form that was mounted anew.
  const editText = useRef('');

  // The refs answer "is it still the same form?" when a callback settles, and keep a second click
  // from starting a second operation before the busy state has rendered.
  const renamingRef = useRef<string | null>(null);
  renamingRef.current = renaming;
  const deletingRef = useRef<string | null>(null);
  deletingRef.current = deleting;
  const editBusyRef = useRef(false);
  const actionBusyRef = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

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

  const open = useCallback((id: string) => {
    // A failed switch is reported by the main screen; nothing is left to do here.
    callbacks.current.onOpen(id).catch(() => {});
  }, []);

  const newSession = () => {
    setArchiveView(false);
    setSearch('');
    callbacks.current.onNew().catch(() => {});
  };

  const runAction = useCallback(async (work: () => Promise<void>) => {
    if (actionBusyRef.current) return;
    actionBusyRef.current = true;
    setActionBusy(true);
    setActionError('');
    try {
      await work();
    } catch (e) {
      if (alive.current) setActionError(errorText(e));
    } finally {
      actionBusyRef.current = false;
      if (alive.current) setActionBusy(false);
    }
  }, []);

  const pin = useCallback(
    (id: string, pinned: boolean) => void runAction(() => callbacks.current.onPin(id, pinned)),
    [runAction],
  );
  const archive = useCallback(
    (id: string, archived: boolean) => void runAction(() => callbacks.current.onArchive(id, archived)),
    [runAction],
  );

  const rename = useCallback((entry: SessionEntry) => {
    editText.current = entry.stored;
    setRenaming(entry.id);
    setEditError('');
  }, []);

  const askDelete = useCallback((id: string) => {
    setDeleting(id);
    setRenaming(null);
    setEditError('');
  }, []);

  const setEditText = useCallback((text: string) => {
    editText.current = text;
  }, []);
  const leaveRename = useCallback(() => setRenaming(null), []);
  const leaveDelete = useCallback(() => setDeleting(null), []);

  const submitRename = useCallback(async (text: string) => {
    const id = renamingRef.current;
    const title = text.trim();
    if (id === null || editBusyRef.current || title === '') return;
    editBusyRef.current = true;
    setEditBusy(true);
    setEditError('');
    try {
      await callbacks.current.onRename(id, title);
      if (alive.current) setRenaming((now) => (now === id ? null : now));
    } catch (e) {
      if (alive.current && renamingRef.current === id) setEditError(errorText(e));
    } finally {
      editBusyRef.current = false;
      if (alive.current) setEditBusy(false);
    }
  }, []);

  const confirmDelete = useCallback(async () => {
    const id = deletingRef.current;
    if (id === null || editBusyRef.current) return;
    editBusyRef.current = true;
    setEditBusy(true);
    setEditError('');
    try {
      await callbacks.current.onDelete(id);
      if (alive.current) setDeleting((now) => (now === id ? null : now));
    } catch (e) {
      if (alive.current && deletingRef.current === id) setEditError(errorText(e));
    } finally {
      editBusyRef.current = false;
      if (alive.current) setEditBusy(false);
    }
  }, []);

  let empty = '';
  if (loading) empty = 'Загрузка сессий…';
  else if (shown.length === 0) empty = searching ? 'Ничего не найдено' : archiveView ? 'Архив пуст' : 'Здесь появятся ваши сессии';

  return (
    <aside id="session-sidebar" className="session-sidebar" aria-label="Сессии рабочей папки">
      <h2 className="session-heading" style={{ margin: 0, fontSize: 'inherit' }}>
        <span>Сессии</span>
        <span className="muted small">{shown.length}</span>
      </h2>
      <button type="button" className="primary new-session" onClick={newSession}>
        + Новая сессия
      </button>
      <input
        type="search"
        className="session-search"
        placeholder="Поиск по всем проектам…"
        aria-label="Найти сессию во всех проектах"
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      {!searching && (
        <div className="session-list-mode" role="group" aria-label="Показать сессии">
          <button
            type="button"
            className={archiveView ? 'tab small-btn' : 'tab small-btn on'}
            aria-pressed={!archiveView}
            onClick={() => setArchiveView(false)}
          >
            Текущие
          </button>
          <button
            type="button"
            className={archiveView ? 'tab small-btn on' : 'tab small-btn'}
            aria-pressed={archiveView}
            onClick={() => setArchiveView(true)}
          >
            Архив
          </button>
        </div>
      )}
      <ErrorLine text={actionError} />
      <SessionList
        rows={shown}
        searching={searching}
        listKey={listKey}
        empty={empty}
        current={current}
        busy={busy}
        asks={asks}
        actionBusy={actionBusy}
        renaming={renaming}
        deleting={deleting}
        editText={editText}
        editBusy={editBusy}
        editError={editError}
        open={open}
        pin={pin}
        archive={archive}
        rename={rename}
        askDelete={askDelete}
        setEditText={setEditText}
        submitRename={submitRename}
        leaveRename={leaveRename}
        confirmDelete={confirmDelete}
        leaveDelete={leaveDelete}
      />
    </aside>
  );
}
