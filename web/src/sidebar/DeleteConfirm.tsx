// The delete confirmation that stands in place of a session's row.

import { ErrorLine } from './ErrorLine';
import { placed, type Place } from './place';

interface DeleteConfirmProps {
  id: string;
  place: Place;
  title: string;
  busy: boolean;
  error: string;
  /** Why the session's file cannot be used, or '': the back-end's text also says what the delete moves to the trash. */
  problem?: string;
  onDelete: () => void;
  onCancel: () => void;
}

export function DeleteConfirm({ id, place, title, busy, error, problem = '', onDelete, onCancel }: DeleteConfirmProps) {
  return (
    <div className="session-row session-form" role="listitem" {...placed(id, place)}>
      {problem === '' ? (
        <div className="small">{`Удалить сессию «${title}»? История сообщений будет стёрта.`}</div>
      ) : (
        <>
          <div className="small">{`Удалить сессию «${title}»?`}</div>
          <div className="muted small session-problem-text">{problem}</div>
        </>
      )}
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
