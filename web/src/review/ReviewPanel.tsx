// Files the agent wrote wait in a sandbox until the user accepts them. This panel is the bar
// that counts them and, opened, the list where they are accepted or rejected.

import { memo, useEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { inProgramWindow } from '../composer/droppedFiles';
import { HiddenFix } from '../HiddenFix';
import { FileContextMenu, useFileMenu, type FileMenu } from '../content/FileContextMenu';
import { FileViewer } from '../content/FileViewer';
import { useShownPath } from '../feed/projectNames';
import { formatSize, LEGACY_SCOPE } from '../labels';
import { ReadableName, useReadableText } from '../content/ReadableName';
import { fileDestination } from './destination';
import { Drawer } from './Drawer';
import { FileDestination } from './FileDestination';

export interface ReviewItem {
  /**
   * Relative to the workspace, "/" separators; also the item's key and its exact address. A byte of
   * a name that is not UTF-8 reads `\xHH`, a backslash in a name `\\`.
   */
  rel: string;
  /** The prepared copy in the sandbox. */
  abs: string;
  size: number;
  /** A file already exists at the destination. */
  overwrites: boolean;
  /** The absolute destination path. */
  target: string;
  /**
   * Set for an entry the program will not take (a link, a FIFO or device, a file with a second
   * name, a folder it cannot read): what it is and that it can only be rejected.
   */
  problem?: string;
  /**
   * The problem is where the file would go (a project no longer connected, a link on the way that
   * leads out or nowhere, too deep a place), not the file itself: it can still be looked at.
   */
  destination_problem?: boolean;
}

/** Whether the entry itself may be opened: a file whose only problem is its destination may. */
export function viewable(item: ReviewItem): boolean {
  return !item.problem || item.destination_problem === true;
}

export interface ReviewPanelProps {
  items: ReviewItem[];
  reload: () => void;
  scope: string;
  running?: boolean;
  /**
   * Changes when a connected folder goes away or comes back: a refusal shown then told of the folder
   * as it was, and is taken down (the list itself is read anew).
   */
  foldersKey?: string;
}

export function reviewTitle(scope: string): string {
  return scope === LEGACY_SCOPE ? 'Файлы из старой песочницы' : 'Файлы на проверке';
}

function ReviewName({ item }: { item: ReviewItem }) {
  const shown = useShownPath();
  const readable = useReadableText();
  // Named as the feed's cards name it: a connected folder by its name, never its id. An entry that can
  // only be rejected goes nowhere: its tooltip is where it lies in the sandbox.
  const where = fileDestination(item.rel, item.problem ? '' : item.target, shown);
  const title = item.problem ? item.abs : item.target || item.rel;
  return (
    <div className="name" title={readable(title)}>
      <ReadableName className="review-file" address={where.name} plain />
      <FileDestination where={where} />
    </div>
  );
}

export const ReviewPanel = memo(function ReviewPanel({
  items,
  reload,
  scope,
  running = false,
  foldersKey = '',
}: ReviewPanelProps) {
  const legacy = scope === LEGACY_SCOPE;
  // The old shared sandbox belongs to no run, so a running session never holds it back.
  const held = running && !legacy;
  const title = reviewTitle(scope);
  const [status, setStatus] = useState('');
  // Whether the status line tells of a refusal, drawn as one.
  const [refused, setRefused] = useState(false);
  const [busy, setBusy] = useState(false);
  // Two clicks in one tick both see the old state; the ref keeps the second one out.
  const busyNow = useRef(false);
  const [open, setOpen] = useState(false);
  const [viewed, setViewed] = useState<FileMenu | null>(null);
  const fileMenu = useFileMenu(scope);
  const shown = useShownPath();
  const empty = items.length === 0;

  const foldersSeen = useRef(foldersKey);
  useEffect(() => {
    if (foldersSeen.current === foldersKey) return;
    foldersSeen.current = foldersKey;
    if (!refused) return;
    setStatus('');
    setRefused(false);
  }, [foldersKey, refused]);

  // A list that emptied closes, so new files later bring the bar back, not a modal panel that
  // takes the keyboard unasked.
  useEffect(() => {
    if (empty) {
      setOpen(false);
      setViewed(null);
      fileMenu.close();
    }
  }, [empty, fileMenu.close]);

  if (empty) return null;

  const decide = async (accept: boolean, rels: string[]) => {
    if (held || busyNow.current || rels.length === 0) return;
    busyNow.current = true;
    setBusy(true);
    setStatus('');
    setRefused(false);
    try {
      const done = accept ? await backend.accept(rels, scope) : await backend.reject(rels, scope);
      const count = Array.isArray(done) ? done.length : 0;
      setStatus(`${accept ? 'Принято: ' : 'Отклонено: '}${count}`);
    } catch (e) {
      setStatus(errorText(e));
      setRefused(true);
    }
    busyNow.current = false;
    setBusy(false);
    reload();
  };

  // The prepared copy opens in its default application; without a window, in the page's viewer,
  // which looks the file up in this panel's sandbox first.
  const openCopy = (item: ReviewItem) => {
    if (!inProgramWindow()) {
      setViewed({ x: 0, y: 0, rel: item.rel, scope, listed: true });
      return;
    }
    // By its address, which the program reads back to exactly this entry.
    backend.openFile(item.rel, scope, true).catch((e) => {
      setStatus(errorText(e));
      setRefused(true);
    });
  };

  const all = items.map((item) => item.rel);
  // What can only be rejected is left out of "accept all", which would stop at it.
  const acceptable = items.filter((item) => !item.problem).map((item) => item.rel);
  const locked = busy || held;

  return (
    <div className="review">
      <button type="button" className="review-trigger" onClick={() => setOpen(true)}>
        <span>{title}</span> <span className="pill">{items.length}</span>
      </button>
      {open && (
        <Drawer title={title} onClose={() => setOpen(false)}>
          {held && <p className="muted small">Файлы можно просмотреть сейчас. Приёмка станет доступна, когда задача завершится.</p>}
          {legacy && <p className="muted small">Эти файлы остались от старых запусков, когда песочница была общей.</p>}
          <div className="row" style={{ marginBottom: 8 }}>
            <button
              type="button"
              className="primary"
              disabled={locked || acceptable.length === 0}
              onClick={() => void decide(true, acceptable)}
            >
              {`Принять все (${acceptable.length})`}
            </button>
            <button type="button" className="ghost" disabled={locked} onClick={() => void decide(false, all)}>
              Отклонить все
            </button>
          </div>
          <div className="review-body" style={{ maxHeight: 'none', overflowY: 'visible', padding: 0 }}>
            {items.map((item) => (
              <div
                key={item.rel}
                className={item.problem ? 'review-item review-problem' : 'review-item'}
                onContextMenu={viewable(item) ? (e) => fileMenu.open(e, item.rel, undefined, true) : undefined}
              >
                {/* The name stands whole on its own line; under it the place the file goes, the
                    connected folder by its name or the workspace, then the folders inside it.
                    The whole destination path is the tooltip. */}
                <div className="review-info">
                  <ReviewName item={item} />
                  {item.problem ? (
                    <div className="warn small review-problem-text">{item.problem}</div>
                  ) : (
                    <div className="muted small">
                      {formatSize(item.size)}
                      {item.overwrites && <strong className="warn review-overwrites">{' · заменит существующий файл'}</strong>}
                    </div>
                  )}
                </div>
                <div className="review-row-actions">
                  {/* An entry that is no plain file is not opened: a link would be followed, a FIFO
                      could hang the viewer. A file that only has nowhere to go is. */}
                  {viewable(item) && (
                    <button type="button" className="linkbtn" onClick={() => openCopy(item)}>
                      открыть
                    </button>
                  )}
                  <button
                    type="button"
                    className="primary small-btn"
                    disabled={locked || Boolean(item.problem)}
                    title={item.problem ? 'Можно только отклонить' : undefined}
                    onClick={() => void decide(true, [item.rel])}
                  >
                    Принять
                  </button>
                  <button type="button" className="ghost small-btn" disabled={locked} onClick={() => void decide(false, [item.rel])}>
                    Отклонить
                  </button>
                </div>
              </div>
            ))}
          </div>
          {/* Kept in view at the drawer's foot however long the list: an answer to a button far up
              or down the list is seen where the user is. */}
          <div className={status === '' ? 'review-status' : 'review-status said'}>
            <div className={refused ? 'small err' : 'small'} role="status" aria-live="polite">
              {shown(status)}
            </div>
            {/* A trash that cannot be used is named in the refusal; the way out is right under it. */}
            <HiddenFix text={status} onCleared={reload} />
          </div>
        </Drawer>
      )}
      <FileContextMenu menu={fileMenu.menu} onClose={fileMenu.close} onView={setViewed} />
      {viewed && (
        <FileViewer rel={viewed.rel} scope={viewed.scope} listed={viewed.listed} onClose={() => setViewed(null)} />
      )}
    </div>
  );
});
