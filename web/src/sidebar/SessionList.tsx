// The scrolling list of sessions. Only the rows in and near its visible part are drawn
// (windowing.ts), each at its own top.

import { memo, useLayoutEffect, useMemo, useRef, useState, type FocusEvent } from 'react';
import type { WaitingAsks } from '../main-screen/waiting';
import { DeleteConfirm } from './DeleteConfirm';
import { RenameForm } from './RenameForm';
import { RowHeights, type RowKind } from './rowHeights';
import type { SessionEntry } from './sessionEntries';
import { SessionRow } from './SessionRow';
import { anchorAt, drawnIndices, rowTops, visibleRange } from './windowing';

export interface ListProps {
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
  /** A row's way out was taken: the list is asked again. */
  cleared?: () => void;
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
export const SessionList = memo(function SessionList(props: ListProps) {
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
                  problem={entry.problem}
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
                cleared={props.cleared}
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
