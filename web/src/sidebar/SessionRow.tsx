// One session in the sidebar's list: the open button with the title, where the session lives
// (while searching) and its state or time, then the row's actions.

import { readableText } from '../names';
import { memo } from 'react';
import { ArchiveIcon, PencilIcon, PinIcon, TrashIcon } from '../content/icons';
import { HiddenFix } from '../HiddenFix';
import { placed, type Place } from './place';
import { formatUpdated, type SessionEntry } from './sessionEntries';

export type Meta = 'ask' | 'busy' | 'time';

/**
 * A session whose file cannot be used: its title and time, what was found and what to do (the
 * back-end's text), and the delete that is the way out. Opening it answers the same text; pin,
 * archive and rename have nothing to act on.
 */
function UnusableRow({
  entry,
  active,
  open,
  askDelete,
  cleared,
  place,
}: {
  entry: SessionEntry;
  active: boolean;
  open: (id: string) => void;
  askDelete: (id: string) => void;
  cleared?: () => void;
  place: Place;
}) {
  const { id, title, problem } = entry;
  const when = formatUpdated(entry.updated);
  const textId = `session-problem-${id}`;
  return (
    <div className={active ? 'session-row session-unusable active' : 'session-row session-unusable'} role="listitem" {...placed(id, place)}>
      <button
        type="button"
        className="session-open"
        aria-current={active ? 'page' : undefined}
        aria-describedby={textId}
        title={title}
        onClick={() => open(id)}
      >
        <span className="session-title">{title}</span>
        <span className="session-location">
          <span className="session-place">{entry.location}</span>
          {entry.archived && <span className="session-archived"> · архив</span>}
        </span>
        <time className="session-meta" dateTime={when === '' ? undefined : new Date(entry.updated).toISOString()}>
          {when}
        </time>
      </button>
      <div id={textId} className="warn small session-problem-text">
        {problem}
      </div>
      {/* With the history kept beside it, only the entry at fault is set aside: the session comes back
          as an ordinary row, its history and title as they were. */}
      {entry.clear !== '' && <HiddenFix text={problem} path={entry.clear} onCleared={() => cleared?.()} />}
      <div className="row">
        <button
          type="button"
          className="danger small-btn session-problem-delete"
          aria-label={`Удалить сессию «${title}»`}
          onClick={() => askDelete(id)}
        >
          Удалить сессию
        </button>
      </div>
    </div>
  );
}

export interface RowProps extends Place {
  entry: SessionEntry;
  active: boolean;
  meta: Meta;
  running: boolean;
  actionBusy: boolean;
  open: (id: string) => void;
  pin: (id: string, pinned: boolean) => void;
  archive: (id: string, archived: boolean) => void;
  rename: (entry: SessionEntry) => void;
  askDelete: (id: string) => void;
  /** The way out of an unusable row was taken: the list is asked again. */
  cleared?: () => void;
}

export const SessionRow = memo(function SessionRow({
  entry,
  active,
  meta,
  running,
  actionBusy,
  open,
  pin,
  archive,
  rename,
  askDelete,
  cleared,
  top,
  position,
  setSize,
}: RowProps) {
  const { id, title, pinned, archived, problem } = entry;
  if (problem !== '') {
    return (
      <UnusableRow
        entry={entry}
        active={active}
        open={open}
        askDelete={askDelete}
        cleared={cleared}
        place={{ top, position, setSize }}
      />
    );
  }
  const archiveText = archived ? 'Вернуть из архива' : 'Архивировать';
  const when = meta === 'time' ? formatUpdated(entry.updated) : '';
  return (
    <div
      className={active ? 'session-row active' : 'session-row'}
      role="listitem"
      {...placed(id, { top, position, setSize })}
    >
      <button
        type="button"
        className="session-open"
        aria-current={active ? 'page' : undefined}
        title={title}
        onClick={() => open(id)}
      >
        <span className="session-title">{title}</span>
        {/* Drawn always; the stylesheet shows it only in a list that is searching. */}
        <span className="session-location" title={entry.path === '' ? undefined : readableText(entry.path)}>
          <span className="session-place">{entry.location}</span>
          {archived && <span className="session-archived"> · архив</span>}
        </span>
        {meta === 'ask' ? (
          <span className="session-meta">
            <span className="warn">Ждёт разрешения</span>
          </span>
        ) : meta === 'busy' ? (
          <span className="session-meta">Агент работает</span>
        ) : (
          <time className="session-meta" dateTime={when === '' ? undefined : new Date(entry.updated).toISOString()}>
            {when}
          </time>
        )}
      </button>
      {/* The actions share the meta line's right end, shown for the current row and while the
          row is hovered or holds the focus, so the title has the row's whole width. */}
      <span className="session-actions">
        <button
          type="button"
          className="session-pin"
          aria-label={`Закрепить сессию «${title}»`}
          aria-pressed={pinned}
          title={pinned ? 'Открепить' : 'Закрепить'}
          disabled={actionBusy}
          onClick={() => pin(id, !pinned)}
        >
          <PinIcon size={15} />
        </button>
        <button
          type="button"
          className="session-action"
          aria-label={`${archiveText} сессию «${title}»`}
          title={archived ? 'Вернуть из архива' : 'В архив'}
          disabled={actionBusy}
          onClick={() => archive(id, !archived)}
        >
          <ArchiveIcon size={15} restore={archived} />
        </button>
        <button
          type="button"
          className="session-edit"
          aria-label={`Переименовать сессию «${title}»`}
          title="Переименовать"
          onClick={() => rename(entry)}
        >
          <PencilIcon size={15} />
        </button>
        <button
          type="button"
          className="session-delete"
          aria-label={`Удалить сессию «${title}»`}
          title={running ? 'Сначала остановите агента' : 'Удалить'}
          disabled={running}
          onClick={() => askDelete(id)}
        >
          <TrashIcon size={15} />
        </button>
      </span>
    </div>
  );
});
