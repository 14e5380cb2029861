// The page's own folder (or file) browser: where the program runs without a window, no native
// picker can appear, so the user walks the computer's folders here. The back-end lists one folder
// at a time (names and kinds only) and refuses what the user could not have picked: a relative
// path, a missing folder, a folder it may not read.

import { useEffect, useId, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { FileIcon, FolderIcon } from '../content/icons';
import { useModalDialog } from '../content/modalDialog';

export type PickKind = 'folder' | 'file';

export interface BrowseEntry {
  name: string;
  folder: boolean;
}

export interface BrowseListing {
  path: string;
  parent: string | null;
  file: boolean;
  entries: BrowseEntry[];
  more: number;
}

/** The answer of browse_folder with every field read defensively. */
export function toListing(value: unknown): BrowseListing {
  const v = (value ?? {}) as Record<string, unknown>;
  const entries = Array.isArray(v.entries) ? v.entries : [];
  return {
    path: typeof v.path === 'string' ? v.path : '',
    parent: typeof v.parent === 'string' ? v.parent : null,
    file: v.file === true,
    entries: entries
      .filter((e): e is Record<string, unknown> => typeof e === 'object' && e !== null && typeof e.name === 'string')
      .map((e) => ({ name: e.name as string, folder: e.folder === true })),
    more: typeof v.more === 'number' ? v.more : 0,
  };
}

/** A child's path: the folder's path and the name, with one "/" between them. */
export function childPath(folder: string, name: string): string {
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`;
}

export interface FolderBrowserProps {
  kind: PickKind;
  /** Receives the chosen folder's (or file's) absolute path. */
  onChoose: (path: string) => void;
  onCancel: () => void;
}

export function FolderBrowser({ kind, onChoose, onCancel }: FolderBrowserProps) {
  const [listing, setListing] = useState<BrowseListing | null>(null);
  const [typed, setTyped] = useState('');
  const [hidden, setHidden] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const dialogRef = useRef<HTMLDialogElement>(null);
  const seq = useRef(0);
  const titleId = useId();
  const chooseRef = useRef(onChoose);
  chooseRef.current = onChoose;

  // Lists `path` (null: the home folder). Only the newest request's answer is shown; a refused path
  // leaves the folder shown before it in place, with the reason above it.
  async function open(path: string | null, showHidden = hidden) {
    const mine = ++seq.current;
    setLoading(true);
    try {
      const next = toListing(await backend.browseFolder(path, kind === 'file', showHidden));
      if (mine !== seq.current) return;
      if (next.file) {
        chooseRef.current(next.path);
        return;
      }
      setListing(next);
      setTyped(next.path);
      setSelected(null);
      setError('');
    } catch (e) {
      if (mine === seq.current) setError(errorText(e));
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    void openRef.current(null);
    return () => {
      seq.current++;
    };
  }, []);

  // A modal above everything, also above the settings dialog, whose keyboard handling listens on
  // the document.
  useModalDialog(dialogRef, onCancel);

  const here = listing?.path ?? '';
  const folders = listing?.entries.filter((e) => e.folder) ?? [];
  const files = listing?.entries.filter((e) => !e.folder) ?? [];
  const title = kind === 'folder' ? 'Выбор папки' : 'Выбор файла';

  function choose() {
    if (kind === 'folder') {
      if (here !== '') onChoose(here);
    } else if (selected !== null) {
      onChoose(selected);
    }
  }

  return (
    <dialog ref={dialogRef} className="folder-browser" aria-labelledby={titleId} tabIndex={-1}>
      <div className="folder-browser-head">
        <h2 id={titleId}>{title}</h2>
        <div className="hint">
          {kind === 'folder'
            ? 'Кеструн работает без окна, поэтому папка выбирается здесь: откройте нужную и нажмите «Выбрать эту папку».'
            : 'Кеструн работает без окна, поэтому файл выбирается здесь.'}
        </div>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void open(typed.trim());
          }}
        >
          <input
            className="grow"
            aria-label="Путь"
            spellCheck={false}
            value={typed}
            placeholder="/home/… или ~/…"
            onChange={(e) => setTyped(e.target.value)}
          />
          <button type="submit" disabled={typed.trim() === ''}>
            Перейти
          </button>
        </form>
        <label className="folder-browser-hidden">
          <input
            type="checkbox"
            checked={hidden}
            onChange={(e) => {
              setHidden(e.target.checked);
              if (here !== '') void open(here, e.target.checked);
            }}
          />
          Показывать скрытые
        </label>
      </div>
      {error !== '' && (
        <div className="folder-browser-error hint err" role="alert">
          {error}
        </div>
      )}
      <ul className="folder-browser-list" aria-label={here === '' ? 'Папки' : `Содержимое ${here}`} aria-busy={loading}>
        {listing?.parent != null && (
          <li>
            <button type="button" className="folder-browser-entry" title={listing.parent} onClick={() => void open(listing.parent)}>
              <FolderIcon />
              <span className="grow ellipsis">..</span>
            </button>
          </li>
        )}
        {folders.map((entry) => (
          <li key={`d:${entry.name}`}>
            <button type="button" className="folder-browser-entry" onClick={() => void open(childPath(here, entry.name))}>
              <FolderIcon />
              <span className="grow ellipsis">{entry.name}</span>
            </button>
          </li>
        ))}
        {files.map((entry) => {
          const path = childPath(here, entry.name);
          return (
            <li key={`f:${entry.name}`}>
              <button
                type="button"
                className={selected === path ? 'folder-browser-entry on' : 'folder-browser-entry'}
                aria-pressed={selected === path}
                onClick={() => setSelected(path)}
                onDoubleClick={() => onChoose(path)}
              >
                <FileIcon />
                <span className="grow ellipsis">{entry.name}</span>
              </button>
            </li>
          );
        })}
        {listing && listing.entries.length === 0 && (
          <li className="muted folder-browser-note">{kind === 'folder' ? 'Вложенных папок нет.' : 'Здесь нет папок и файлов.'}</li>
        )}
        {listing && listing.more > 0 && (
          <li className="muted folder-browser-note">
            {`Показаны первые ${listing.entries.length}, ещё ${listing.more} — введите путь, чтобы открыть нужную.`}
          </li>
        )}
        {!listing && loading && <li className="muted folder-browser-note">Загружаю…</li>}
      </ul>
      <div className="folder-browser-foot">
        {/* The folder to be chosen is the one in the path field; a file is named here once selected. */}
        <span className="grow muted small ellipsis" title={selected ?? undefined}>
          {kind === 'file' ? (selected ?? '') : ''}
        </span>
        <button type="button" className="ghost" onClick={onCancel}>
          Отмена
        </button>
        <button
          type="button"
          className="primary"
          disabled={kind === 'folder' ? here === '' || loading : selected === null}
          onClick={choose}
        >
          {kind === 'folder' ? 'Выбрать эту папку' : 'Выбрать файл'}
        </button>
      </div>
    </dialog>
  );
}
