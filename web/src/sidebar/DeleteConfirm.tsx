// The delete confirmation that stands in place of a session's row.

import { ErrorLine } from './ErrorLine';
import { placed, type Place } from './place';

interface DeleteConfirmProps {
  id: string;
  place: Place;
  title: string;
  busy: boolean;
  error: string;
  onDelete: () => void;
  onCancel: () => void;
}

export function DeleteConfirm({ id, place, title, busy, error, onDelete, onCancel }: DeleteConfirmProps) {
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
