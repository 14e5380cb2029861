// The page's own folder (or file) browser: where the program runs without a window, no native
// picker can appear, so the user walks the computer's folders here. The back-end lists one folder
// at a time (names and kinds only) and refuses what the user could not have picked: a relative
// path, a missing folder, a folder it may not read.

import { useEffect, useId, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { FileIcon, FolderIcon } from '../content/icons';
import { useModalDialog } from '../content/modalDialog';
import { countRu } from '../text';
import { readableOfText, TextName } from '../content/ReadableName';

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
  /** The user's home folder ('' from an older back-end). */
  home: string;
}

/** How the back-end begins its answer for a path that does not exist. */
export const FOLDER_MISSING = 'Папка не найдена: ';

/**
 * A typed path as the back-end will name it: trailing "/" dropped, nothing else. White space is part
 * of a name (`proj ` beside `proj` is another folder), so it is never trimmed away.
 */
export function typedPath(text: string): string {
  const bare = text.replace(/\/+$/, '');
  return bare === '' && text.startsWith('/') ? '/' : bare;
}

export const readablePath = readableOfText;

/** What making a typed path takes: the deepest folder of it that is there and the names below. */
export interface FolderPlan {
  parent: string;
  names: string[];
}

/** The answer of missing_folders, read defensively; null when it names nothing to make. */
export function toPlan(value: unknown): FolderPlan | null {
  const v = (value ?? {}) as Record<string, unknown>;
  const names = Array.isArray(v.names) ? v.names.filter((n): n is string => typeof n === 'string') : [];
  if (typeof v.parent !== 'string' || names.length === 0) return null;
  return { parent: v.parent, names };
}

/** The button that makes a missing path: one folder by its name, several by their path. */
export function makeLabel(plan: FolderPlan): string {
  if (plan.names.length === 1) return `Создать папку «${plan.names[0]}»`;
  return `Создать ${countRu(plan.names.length, ['папку', 'папки', 'папок'])}: «${plan.names.join('/')}»`;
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
    home: typeof v.home === 'string' ? v.home : '',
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
  // The typed path that "Перейти" found missing and what making it takes: the chooser offers to.
  const [missing, setMissing] = useState<{ path: string; plan: FolderPlan } | null>(null);
  const [loading, setLoading] = useState(true);
  // The name of a new folder while its row is open, and that row's own error.
  const [newName, setNewName] = useState<string | null>(null);
  const [newError, setNewError] = useState('');
  const [making, setMaking] = useState(false);
  const dialogRef = useRef<HTMLDialogElement>(null);
  const seq = useRef(0);
  // Counts the user's edits of the path field: a listing asked for before the latest edit leaves
  // the field as the user typed it (a path typed while the first listing is on its way stays).
  const edits = useRef(0);
  const titleId = useId();
  const chooseRef = useRef(onChoose);
  chooseRef.current = onChoose;

  // Lists `path` (null: the home folder). Only the newest request's answer is shown; a refused path
  // leaves the folder shown before it in place, with the reason above it.
  async function open(path: string | null, showHidden = hidden) {
    const mine = ++seq.current;
    const editsBefore = edits.current;
    setLoading(true);
    try {
      const next = toListing(await backend.browseFolder(path, kind === 'file', showHidden));
      if (mine !== seq.current) return;
      if (next.file) {
        chooseRef.current(next.path);
        return;
      }
      setListing(next);
      if (edits.current === editsBefore) setTyped(next.path);
      setSelected(null);
      setError('');
      setMissing(null);
    } catch (e) {
      if (mine !== seq.current) return;
      const text = errorText(e);
      // A missing folder may be made, with whatever is missing above it, unless something stands in
      // the way: the back-end says what, after the reason it could not be opened.
      let plan: FolderPlan | null = null;
      let refusal = '';
      if (path !== null && kind === 'folder' && text.startsWith(FOLDER_MISSING)) {
        try {
          plan = toPlan(await backend.missingFolders(path));
        } catch (why) {
          refusal = errorText(why);
        }
        if (mine !== seq.current) return;
      }
      setError(refusal === '' ? text : `${text} ${refusal}`);
      setMissing(plan && path !== null ? { path, plan } : null);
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
  // What is chosen is always what the path field shows: the listed folder, and only while the
  // field still names it. A path typed and not yet opened, or one that is not there, is no choice.
  const fieldIsHere = here !== '' && typedPath(typed) === here;
  const missingTyped = missing !== null && typedPath(missing.path) === typedPath(typed) ? missing : null;

  function choose() {
    if (kind === 'folder') {
      if (fieldIsHere && !loading) onChoose(here);
    } else if (selected !== null) {
      onChoose(selected);
    }
  }

  // Makes a folder and opens it, so that it is what the field shows and is chosen: `name` inside
  // `parent` for the new-folder row, or every missing level of a typed path.
  async function make(work: () => Promise<string>, onError: (text: string) => void) {
    if (making) return;
    setMaking(true);
    try {
      const made = await work();
      setNewName(null);
      setNewError('');
      await open(made);
    } catch (e) {
      onError(errorText(e));
    } finally {
      setMaking(false);
    }
  }

  const makeTyped = (path: string) =>
    make(
      async () => {
        const made = await backend.makeFolders(typedPath(path));
        return typeof made === 'string' ? made : typedPath(path);
      },
      (text) => {
        // What stopped it (a name taken meanwhile, no rights) would stop it again: no second offer
        // until "Перейти" looks anew.
        setError(text);
        setMissing(null);
      },
    );
  const makeNew = (name: string) =>
    make(async () => {
      const made = await backend.makeFolder(here, name);
      return typeof made === 'string' ? made : childPath(here, name);
    }, setNewError);

  const footNote = kind === 'file' ? (selected ?? '') : '';
  // A typed path is no choice until it is opened; the error line speaks for one that was refused.
  const notOpened = kind === 'folder' && here !== '' && !fieldIsHere && error === '' && !loading;

  return (
    <dialog ref={dialogRef} className="folder-browser" aria-labelledby={titleId} tabIndex={-1}>
      <div className="folder-browser-head">
        <h2 id={titleId}>{title}</h2>
        <div className="hint">
          {kind === 'folder'
            ? 'Kestrune работает без окна, поэтому папка выбирается здесь: откройте нужную и нажмите «Выбрать эту папку».'
            : 'Kestrune работает без окна, поэтому файл выбирается здесь.'}
        </div>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void open(typed);
          }}
        >
          <input
            className="grow"
            aria-label="Путь"
            spellCheck={false}
            value={typed}
            placeholder="/home/… или ~/…"
            onChange={(e) => {
              edits.current += 1;
              setTyped(e.target.value);
            }}
          />
          <button type="submit" disabled={typed.trim() === ''}>
            Перейти
          </button>
        </form>
        {/* The field shows the path's own characters: where some cannot be seen (a space at a name's
            end, an invisible character, a decomposed name), the path is read out below it. */}
        {typed !== '' && readablePath(typed) !== typed && (
          <div className="hint folder-browser-readable" aria-hidden="true">
            <TextName text={typed} />
          </div>
        )}
        {notOpened && (
          <div className="hint folder-browser-pending">Нажмите «Перейти»: выбрать можно только открытую папку.</div>
        )}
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
          {missingTyped && kind === 'folder' && ` Ниже — последняя открытая папка, ${readablePath(here)}.`}
        </div>
      )}
      {missingTyped && kind === 'folder' && (
        <div className="folder-browser-missing">
          <button type="button" disabled={making} onClick={() => void makeTyped(missingTyped.path)}>
            {makeLabel(missingTyped.plan)}
          </button>
          <span className="hint">{`в ${readablePath(missingTyped.plan.parent)}`}</span>
        </div>
      )}
      <ul className="folder-browser-list" aria-label={here === '' ? 'Папки' : `Содержимое ${readablePath(here)}`} aria-busy={loading}>
        {listing?.parent != null && (
          <li>
            <button type="button" className="folder-browser-entry" title={readablePath(listing.parent)} onClick={() => void open(listing.parent)}>
              <FolderIcon />
              <span className="grow ellipsis">..</span>
            </button>
          </li>
        )}
        {folders.map((entry) => (
          <li key={`d:${entry.name}`}>
            <button
              type="button"
              className="folder-browser-entry"
              aria-label={readablePath(entry.name)}
              onClick={() => void open(childPath(here, entry.name))}
            >
              <FolderIcon />
              <TextName className="grow ellipsis" text={entry.name} />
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
                aria-label={readablePath(entry.name)}
                onClick={() => setSelected(path)}
                onDoubleClick={() => onChoose(path)}
              >
                <FileIcon />
                <TextName className="grow ellipsis" text={entry.name} />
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
      {newName !== null && (
        <form
          className="folder-browser-new"
          onKeyDownCapture={(e) => {
            // Escape here closes only this row, not the whole chooser.
            if (e.key !== 'Escape' || e.nativeEvent.isComposing) return;
            e.preventDefault();
            e.stopPropagation();
            setNewName(null);
            setNewError('');
          }}
          onSubmit={(e) => {
            e.preventDefault();
            void makeNew(newName.trim());
          }}
        >
          <div className="grow" style={{ display: 'flex', flexDirection: 'column', gap: 4, minWidth: 0 }}>
            <input
              autoFocus
              aria-label={`Имя новой папки в ${readablePath(here)}`}
              spellCheck={false}
              value={newName}
              placeholder="Имя новой папки"
              disabled={making}
              onChange={(e) => {
                setNewName(e.target.value);
                setNewError('');
              }}
            />
            {newError !== '' && (
              <div className="hint err" role="alert" style={{ margin: 0 }}>
                {newError}
              </div>
            )}
          </div>
          <button type="submit" disabled={making}>
            Создать
          </button>
          <button
            type="button"
            className="ghost"
            disabled={making}
            onClick={() => {
              setNewName(null);
              setNewError('');
            }}
          >
            Не создавать
          </button>
        </form>
      )}
      <div className="folder-browser-foot">
        {kind === 'folder' && newName === null && (
          <button
            type="button"
            className="ghost"
            disabled={here === '' || loading}
            title={here === '' ? undefined : `Создать папку в ${readablePath(here)}`}
            onClick={() => {
              setNewName('');
              setNewError('');
            }}
          >
            Новая папка
          </button>
        )}
        {footNote === '' ? <span className="grow" /> : <TextName className="grow muted small ellipsis" text={footNote} />}
        <button type="button" className="ghost" onClick={onCancel}>
          Отмена
        </button>
        <button
          type="button"
          className="primary"
          disabled={kind === 'folder' ? !fieldIsHere || loading : selected === null}
          title={kind === 'folder' && fieldIsHere ? readablePath(here) : undefined}
          onClick={choose}
        >
          {kind === 'folder' ? 'Выбрать эту папку' : 'Выбрать файл'}
        </button>
      </div>
    </dialog>
  );
}
