// The two memory documents the agent reads and extends: shown as Markdown, edited as raw text.
// A save hands back the revision the document had when it was read, so a file the agent changed
// meanwhile is refused instead of overwritten; the user's draft survives that refusal.
//
// A native modal <dialog>: the browser makes everything behind it inert. It may sit above the
// settings dialog, whose keyboard handling listens on the document, so the Escape and Tab keys
// handled here never travel further up.

import { HiddenFix } from '../HiddenFix';
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { MarkdownView } from '../content/MarkdownView';
import type { MemoryScope } from '../settings/SettingsModal';
import { useModalDialog } from '../content/modalDialog';

export interface MemoryDialogProps {
  /** The scope shown first. */
  scope: MemoryScope;
  onClose: () => void;
  /** Called after every successful save (the main screen refreshes the status). */
  onChanged: () => void;
}

export interface MemoryDoc {
  path: string;
  text: string;
  revision: string;
  empty: boolean;
}

export const memoryScopes: { scope: MemoryScope; label: string }[] = [
  { scope: 'global', label: 'Общая' },
  { scope: 'workspace', label: 'Рабочая папка' },
];

export const UNSAVED_WARNING = 'Есть несохранённые правки. Сохраните их или нажмите «Отменить правки».';

/** The answer of memory_read / memory_save with every field read defensively. */
export function toMemoryDoc(value: unknown): MemoryDoc {
  const v = (value ?? {}) as Record<string, unknown>;
  const str = (x: unknown) => (typeof x === 'string' ? x : '');
  return { path: str(v.path), text: str(v.text), revision: str(v.revision), empty: v.empty === true };
}

/** How the back-end's refusal of a memory file whose bytes are not UTF-8 text begins and what it holds. */
const READ_FAILED = 'Не удалось прочитать память: ';
const NOT_UTF8 = 'не в кодировке UTF-8';

/** Whether `text` is the refusal of a memory file that is not UTF-8 text, which can be set aside. */
export function notUtf8Refusal(text: string): boolean {
  return text.startsWith(READ_FAILED) && text.includes(NOT_UTF8);
}

/**
 * How the refusal of the global memory's file or folder in the way (another user's, a FIFO or a folder
 * in the file's place, a link in a circle) offers to set it aside.
 */
const FOREIGN_OFFER = 'кнопкой «Отложить» в окне памяти';
/** How the refusal of the user's own memory file or folder that is only closed offers its rights back. */
const RIGHTS_OFFER = 'кнопкой «Вернуть права» в окне памяти';

/** Whether `text` offers the rights back rather than setting the entry aside. */
export function rightsOffered(text: string): boolean {
  return text.includes(RIGHTS_OFFER);
}

/**
 * Whether `text` is a refusal the back-end has a way out for: a file that is not UTF-8 text, or an
 * entry in the way, set aside, or closed, given its rights back.
 */
export function setAsideOffered(text: string): boolean {
  return notUtf8Refusal(text) || text.includes(FOREIGN_OFFER) || rightsOffered(text);
}

/** What editing starts from: an empty document begins with the first entry's marker. */
export function baseText(doc: MemoryDoc | null): string {
  if (!doc) return '';
  return doc.empty ? '- ' : doc.text;
}

export function MemoryDialog({ scope: initialScope, onClose, onChanged }: MemoryDialogProps) {
  const [scope, setScope] = useState<MemoryScope>(initialScope);
  const [doc, setDoc] = useState<MemoryDoc | null>(null);
  const [draft, setDraft] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [reloads, setReloads] = useState(0);
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');

  const dialogRef = useRef<HTMLDialogElement>(null);
  const textRef = useRef<HTMLTextAreaElement>(null);
  const editRef = useRef<HTMLButtonElement>(null);
  const mounted = useRef(true);
  const titleId = useId();

  const editing = draft !== null;
  const dirty = editing && draft !== baseText(doc);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Read whenever the scope or the reload count changes; an older read's answer is dropped.
  useEffect(() => {
    let current = true;
    backend.memoryRead(scope).then(
      (answer) => {
        if (current) setDoc(toMemoryDoc(answer));
      },
      (e: unknown) => {
        if (current) setError(errorText(e));
      },
    );
    return () => {
      current = false;
    };
  }, [scope, reloads]);

  const requestClose = useCallback(() => {
    if (saving) return;
    if (dirty) {
      setError(UNSAVED_WARNING);
      return;
    }
    onClose();
  }, [saving, dirty, onClose]);

  // Shown as a modal while mounted; the host closes it by removing it. Focus goes back to where
  // it was (the memory pill or the settings dialog's button). Closed by the browser on its own,
  // it comes back while there is unsaved work.
  useModalDialog(dialogRef, requestClose, () => saving || dirty);

  // Keep the keyboard inside: editing puts the focus into the text; a control that disappeared
  // or was disabled under the focus hands it to the dialog's main button or the dialog itself.
  // The error line counts too: "Загрузить заново" vanishes when it is pressed, and a read that
  // fails again brings no new document.
  const wasEditing = useRef(false);
  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    const started = editing && !wasEditing.current;
    wasEditing.current = editing;
    const text = textRef.current;
    if (editing && !saving && text) {
      if (started) {
        text.focus();
        text.setSelectionRange(text.value.length, text.value.length);
      } else if (!dialog.contains(document.activeElement) || document.activeElement === dialog) {
        text.focus();
      }
      return;
    }
    const active = document.activeElement;
    const usable =
      active instanceof HTMLElement &&
      active !== dialog &&
      dialog.contains(active) &&
      !(active as HTMLButtonElement).disabled;
    if (usable) return;
    const edit = editRef.current;
    if (edit && !edit.disabled) edit.focus();
    else dialog.focus();
  }, [editing, saving, doc, error]);

  const chooseScope = (next: MemoryScope) => {
    if (next === scope || editing || saving) return;
    setDoc(null);
    setDraft(null);
    setNotice('');
    setError('');
    setScope(next);
  };

  const reload = () => {
    setDoc(null);
    setNotice('');
    setError('');
    setReloads((n) => n + 1);
  };
  // Read anew after a way out (the entry moved to the trash here, set aside, or a command run in a
  // terminal): the status is asked anew as well, so that the memory pill says what is true now.
  const reloadMended = () => {
    reload();
    onChanged();
  };

  const startEditing = () => {
    if (!doc) return;
    setDraft(baseText(doc));
    setNotice('');
    setError('');
  };

  const save = () => {
    if (!doc || draft === null || saving) return;
    setSaving(true);
    setError('');
    backend
      .memorySave(scope, draft, doc.revision)
      .then(
        (answer) => {
          if (!mounted.current) return;
          setDoc(toMemoryDoc(answer));
          setDraft(null);
          setNotice('Сохранено');
          onChanged();
        },
        (e: unknown) => {
          // The draft stays as it is, so the user can copy it before loading the fresh version.
          if (mounted.current) setError(errorText(e));
        },
      )
      .finally(() => {
        if (mounted.current) setSaving(false);
      });
  };

  // The way out of a file that is not UTF-8 text: kept beside under another name (the back-end says
  // which), and the memory read anew, empty.
  const [settingAside, setSettingAside] = useState(false);
  const setAside = () => {
    if (settingAside) return;
    setSettingAside(true);
    backend
      .memorySetAside(scope)
      .then(
        (said) => {
          if (!mounted.current) return;
          reloadMended();
          setNotice(typeof said === 'string' ? said : '');
        },
        (e: unknown) => {
          if (mounted.current) setError(errorText(e));
        },
      )
      .finally(() => {
        if (mounted.current) setSettingAside(false);
      });
  };

  const cancelEditing = () => {
    setDraft(null);
    if (error !== '') reload();
  };

  let body;
  if (editing) {
    body = (
      <textarea
        ref={textRef}
        aria-label="Текст памяти"
        disabled={saving}
        value={draft}
        spellCheck={false}
        onChange={(e) => setDraft(e.target.value)}
      />
    );
  } else if (doc?.empty) {
    body = (
      <p className="muted" style={{ margin: 0 }}>
        Здесь пока нет записей. Добавьте факт или предпочтение, которое Kestrune нужно учитывать.
      </p>
    );
  } else if (doc) {
    body = <MarkdownView content={doc.text} />;
  } else if (error === '') {
    body = (
      <div className="muted" role="status">
        Загружаю память…
      </div>
    );
  }

  return (
    <dialog ref={dialogRef} className="memory-dialog" aria-labelledby={titleId} tabIndex={-1}>
      <div className="memory-dialog-head">
        <h2 id={titleId}>Память Kestrune</h2>
        <button type="button" className="ghost icon-btn" aria-label="Закрыть память" disabled={saving} onClick={requestClose}>
          ×
        </button>
      </div>
      <div className="memory-scopes" role="group" aria-label="Вид памяти">
        {memoryScopes.map((s) => (
          <button
            key={s.scope}
            type="button"
            className={s.scope === scope ? 'tab on' : 'tab'}
            data-label={s.label}
            aria-pressed={s.scope === scope}
            disabled={editing || saving}
            onClick={() => chooseScope(s.scope)}
          >
            {s.label}
          </button>
        ))}
      </div>
      {doc && (
        <div className="memory-path muted small" title={doc.path}>
          {doc.path}
        </div>
      )}
      <div className="memory-document">{body}</div>
      {editing && (
        <div className="memory-hint hint">
          Начинайте каждую запись с <code>- </code>. Такие строки Kestrune использует в работе.
        </div>
      )}
      {error !== '' && (
        <>
          <div className="memory-hint hint err" role="alert">
            {error}
          </div>
          <HiddenFix text={error} onCleared={reloadMended} />
          {/* Another user's folder that still reads is met first by a save: its way out is offered there
              too, and the draft stays for the fresh memory. */}
          {setAsideOffered(error) && (!editing || !notUtf8Refusal(error)) && (
            <div className="memory-set-aside">
              {notUtf8Refusal(error) && (
                <span className="muted small">
                  Или отложите файл: он останется рядом под другим именем, а память начнётся с чистого листа.
                </span>
              )}
              <button type="button" className="small-btn" disabled={settingAside} onClick={setAside}>
                {rightsOffered(error)
                  ? settingAside
                    ? 'Возвращаю права…'
                    : 'Вернуть права'
                  : settingAside
                    ? 'Откладываю…'
                    : notUtf8Refusal(error)
                      ? 'Отложить файл'
                      : 'Отложить'}
              </button>
            </div>
          )}
        </>
      )}
      <div className="memory-dialog-foot">
        {notice !== '' && (
          <span className="grow muted small" role="status">
            {notice}
          </span>
        )}
        {editing && (
          <button type="button" className="ghost" disabled={saving} onClick={cancelEditing}>
            Отменить правки
          </button>
        )}
        {!editing && error !== '' && (
          <button type="button" className="ghost" onClick={reloadMended}>
            Загрузить заново
          </button>
        )}
        {editing ? (
          <button type="button" className="primary" disabled={saving || !dirty} onClick={save}>
            {saving ? 'Сохраняю…' : 'Сохранить'}
          </button>
        ) : (
          <button ref={editRef} type="button" className="primary" disabled={!doc} onClick={startEditing}>
            Редактировать
          </button>
        )}
      </div>
    </dialog>
  );
}
