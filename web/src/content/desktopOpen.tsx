// Opening a file or folder for the user. In the program's own window the desktop opens it (its
// default application, the file manager). Without a window the program has no desktop to open
// anything on, and the page is all the user sees: a file then opens in the page's own viewer, and a
// folder is shown by its path, ready to copy.

import { createContext, useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { backend } from '../backend';
import { inProgramWindow } from '../composer/droppedFiles';
import { pathForms } from '../names';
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
/** Said where the path's bytes are no text a file manager takes (not UTF-8, a control character). */
export const PATH_DIALOG_QUOTED =
  'В пути есть байты не в кодировке UTF-8 или управляющие символы: файловый менеджер такой путь не примет — откройте в нём папку выше. Для терминала (bash, zsh) путь записан в форме $\'…\', где \\xHH — байт; вставьте его как есть.';
/** Said where the terminal form differs from the path only by its quoting. */
export const PATH_DIALOG_SHELL =
  'В пути есть пробелы, кавычки, обратная косая черта, невидимые символы или знаки, которые терминал прочитал бы по-своему, поэтому для терминала он записан в кавычках: вставьте его как есть — это один аргумент.';
export const PATH_FOR_MANAGER = 'Для файлового менеджера';
export const PATH_FOR_TERMINAL = 'Для терминала';
export const COPIED = 'Путь скопирован.';
export const COPY_FAILED = 'Браузер не дал скопировать — путь выделен, нажмите Ctrl+C.';

async function copyText(field: HTMLInputElement | HTMLTextAreaElement, text: string): Promise<boolean> {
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
 * One form of the path: a read-only field and the button that copies it. The field wraps, so that a
 * long path shows whole, its file's name (and any quote around it) included.
 */
function PathField({
  label,
  value,
  focused,
  primary,
  onCopied,
}: {
  label: string;
  value: string;
  focused: boolean;
  primary: boolean;
  onCopied: (ok: boolean) => void;
}) {
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const field = fieldRef.current;
    if (!field || !focused) return;
    field.focus();
    field.select();
  }, [value, focused]);
  return (
    <div className="path-dialog-row">
      <textarea
        ref={fieldRef}
        className="path-dialog-field"
        readOnly
        rows={Math.min(4, Math.max(1, Math.ceil(value.length / 56)))}
        aria-label={label}
        spellCheck={false}
        value={value}
        onFocus={(e) => e.currentTarget.select()}
      />
      <button
        type="button"
        className={primary ? 'primary' : undefined}
        // Beside another form, the button says which one it copies.
        aria-label={primary ? undefined : `Копировать: ${label.toLowerCase()}`}
        onClick={async () => {
          const field = fieldRef.current;
          if (field) onCopied(await copyText(field, value));
        }}
      >
        Копировать
      </button>
    </div>
  );
}

/**
 * A small modal with a path, selected in a read-only field, and a button that copies it. Where a
 * terminal takes the path as it is, one field; else the path for a file manager (where it can take
 * one) and, apart, the form a shell reads back as one argument naming exactly that entry, each said.
 */
export function PathDialog({ path: address, title = PATH_DIALOG_FOLDER, note = PATH_DIALOG_NOTE, onClose }: PathDialogProps) {
  const forms = pathForms(address);
  const dialogRef = useRef<HTMLDialogElement>(null);
  const [copied, setCopied] = useState<'' | 'ok' | 'failed'>('');
  const titleId = useId();
  useModalDialog(dialogRef, onClose);
  const onCopied = (ok: boolean) => setCopied(ok ? 'ok' : 'failed');

  return (
    <dialog ref={dialogRef} className="path-dialog" aria-labelledby={titleId} tabIndex={-1}>
      <h2 id={titleId}>{title}</h2>
      <div className="hint">{note}</div>
      {forms.quoted === null ? (
        <PathField label="Путь" value={forms.terminal} focused primary onCopied={onCopied} />
      ) : (
        <>
          {forms.manager !== null && (
            <>
              <div className="lbl path-dialog-lbl">{PATH_FOR_MANAGER}</div>
              <PathField label={PATH_FOR_MANAGER} value={forms.manager} focused primary={false} onCopied={onCopied} />
            </>
          )}
          <div className="lbl path-dialog-lbl">{PATH_FOR_TERMINAL}</div>
          <PathField
            label={PATH_FOR_TERMINAL}
            value={forms.terminal}
            focused={forms.manager === null}
            primary={false}
            onCopied={onCopied}
          />
          <div className={forms.manager === null ? 'hint warn path-dialog-quoted' : 'hint path-dialog-shell'}>
            {forms.manager === null ? PATH_DIALOG_QUOTED : PATH_DIALOG_SHELL}
          </div>
        </>
      )}
      <div className="path-dialog-foot">
        <span className={copied === 'failed' ? 'grow small warn' : 'grow small muted'} role="status" aria-live="polite">
          {copied === 'ok' ? COPIED : copied === 'failed' ? COPY_FAILED : ''}
        </span>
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
