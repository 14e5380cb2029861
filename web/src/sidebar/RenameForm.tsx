// The rename form that stands in place of a session's row.

import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { takeChars } from '../text';
import { ErrorLine } from './ErrorLine';
import { placed, type Place } from './place';

/** The back-end's limit for a session title, in characters (code points). */
export const TITLE_LIMIT = 120;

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

export function RenameForm({ id, place, initial, busy, error, onText, onSubmit, onCancel }: RenameFormProps) {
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
