// Opening a file or folder for the user. In the program's own window the desktop opens it (its
// default application, the file manager). Without a window the program has no desktop to open
// anything on, and the page is all the user sees: a file then opens in the page's own viewer, and a
// folder is shown by its path, ready to copy.

import { createContext, useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { backend } from '../backend';
import { inProgramWindow } from '../composer/droppedFiles';
import { terminalPath } from '../names';
import { useModalDialog } from './modalDialog';

/** Shows a file of the workspace or of a sandbox in the page's viewer. */
export type ViewFile = (rel: string, scope: string | null, listed?: boolean) => void;

/** The viewer of the nearest host that has one (the feed), for its file cards. */
export const ViewFileContext = createContext<ViewFile | null>(null);

export const PATH_DIALOG_FOLDER = 'Где лежит папка';
export const PATH_DIALOG_NOTE =
  'Kestrune работает без окна, поэтому открыть папку на этом компьютере он не может. Вот её путь — скопируйте его в файловый менеджер или терминал.';
export const PATH_DIALOG_FILE = 'Где лежит файл';
export const PATH_DIALOG_FILE_NOTE =
  'Kestrune работает без окна, поэтому показать файл в папке он не может. Вот путь к файлу — скопируйте его в файловый менеджер или терминал.';
/** Said beside a path that is not valid UTF-8 (or holds a control character), written for a shell. */
export const PATH_DIALOG_QUOTED =
  'В пути есть байты не в кодировке UTF-8 или управляющие символы, поэтому он записан в форме для терминала (bash, zsh): $\'…\', где \\xHH — такой байт. Вставьте его в терминал как есть; файловый менеджер такой путь не примет — откройте в нём папку выше.';
export const COPIED = 'Путь скопирован.';
export const COPY_FAILED = 'Браузер не дал скопировать — путь выделен, нажмите Ctrl+C.';

async function copyText(field: HTMLInputElement, text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without the clipboard API (an address other than 127.0.0.1 or localhost), the old command.
    field.focus();
    field.select();
    try {
      return document.execCommand('copy');
    } catch {
      return false;
    }
  }
}

export interface PathDialogProps {
  /** The path in the program's lossless form; the dialog shows and copies it as the system takes it. */
  path: string;
  title?: string;
  note?: string;
  onClose: () => void;
}

/**
 * A small modal with a path, selected in a read-only field, and a button that copies it. The path is
 * what a terminal and a file manager take as it is: the raw path where it is valid UTF-8, else a form
 * for the shell, said as such beside it.
 */
export function PathDialog({ path: address, title = PATH_DIALOG_FOLDER, note = PATH_DIALOG_NOTE, onClose }: PathDialogProps) {
  const { path, quoted } = terminalPath(address);
  const dialogRef = useRef<HTMLDialogElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const [copied, setCopied] = useState<'' | 'ok' | 'failed'>('');
  const titleId = useId();
  useModalDialog(dialogRef, onClose);

  useEffect(() => {
    const field = fieldRef.current;
    if (!field) return;
    field.focus();
    field.select();
  }, [path]);

  return (
    <dialog ref={dialogRef} className="path-dialog" aria-labelledby={titleId} tabIndex={-1}>
      <h2 id={titleId}>{title}</h2>
      <div className="hint">{note}</div>
      {quoted && <div className="hint warn path-dialog-quoted">{PATH_DIALOG_QUOTED}</div>}
      <input
        ref={fieldRef}
        className="path-dialog-field"
        readOnly
        aria-label="Путь"
        spellCheck={false}
        value={path}
        onFocus={(e) => e.currentTarget.select()}
      />
      <div className="path-dialog-foot">
        <span className={copied === 'failed' ? 'grow small warn' : 'grow small muted'} role="status" aria-live="polite">
          {copied === 'ok' ? COPIED : copied === 'failed' ? COPY_FAILED : ''}
        </span>
        <button
          type="button"
          className="primary"
          onClick={async () => {
            const field = fieldRef.current;
            if (!field) return;
            setCopied((await copyText(field, path)) ? 'ok' : 'failed');
          }}
        >
          Копировать
        </button>
        <button type="button" className="ghost" onClick={onClose}>
          Закрыть
        </button>
      </div>
    </dialog>
  );
}

export interface FolderOpener {
  /**
   * Opens the folder in the file manager (open_path, whose failure it rejects with), or, without a
   * window, shows its path. An empty path shows nothing.
   */
  openFolder: (path: string) => Promise<void>;
  /** The path dialog while it is shown; the host renders it. */
  dialog: ReactNode;
}

export function useFolderOpener(): FolderOpener {
  const [shown, setShown] = useState<string | null>(null);
  const openFolder = useCallback(async (path: string) => {
    if (inProgramWindow()) {
      await backend.open(path);
      return;
    }
    if (path !== '') setShown(path);
  }, []);
  const dialog = shown !== null && <PathDialog path={shown} onClose={() => setShown(null)} />;
  return { openFolder, dialog };
}
