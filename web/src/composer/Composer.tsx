// The bottom region of the main screen: notices, the error line, the queue box, the mode tabs and
// the box where the task is written, files are attached and the run is sent or stopped.

import type { ReactNode } from 'react';
import { HiddenFix } from '../HiddenFix';
import { CutPath } from '../content/CutPath';
import { PaperclipIcon } from '../content/icons';
import { useShownPath } from '../feed/projectNames';
import { useReadableText } from '../content/ReadableName';
import { modeDescriptions, modeLabels, type Mode } from '../labels';
import type { QueueItem } from '../status';
import type { ComposerState } from './useComposer';

const MODES: Mode[] = ['plan', 'agent', 'auto'];

export interface ComposerProps {
  composer: ComposerState;
  preparing: boolean;
  /** The set-up's progress while preparing, 0 to 100. */
  pct: number;
  disconnected: boolean;
  /** The current session has a run. */
  running: boolean;
  /** The current session was asked to stop. */
  stopping: boolean;
  queue: QueueItem[];
  /** Drawn at the end of the mode row (the context meter). */
  meter?: ReactNode;
  /**
   * A text the screen already shows in full with its way out (the sessions folder's problem, above the
   * list of sessions): a refusal that carries it is named here in short rather than repeated.
   */
  saidElsewhere?: string | null;
}

/** What the composer says of a refusal whose whole text stands above the list of sessions. */
export const SAID_IN_SIDEBAR = 'Сообщение не отправлено: папка сессий недоступна. Что случилось и что сделать, сказано над списком сессий.';

/**
 * The composer's error line for `error`: the short pointer when its text is already shown in full
 * elsewhere (`elsewhere`, with its way out there), else the error itself with its way out here.
 */
export function errorLine(error: string, elsewhere: string | null | undefined): { text: string; fix: boolean } {
  if (error !== '' && elsewhere && error.includes(elsewhere)) return { text: SAID_IN_SIDEBAR, fix: false };
  return { text: error, fix: error !== '' };
}

// While the session runs, a queued message can interrupt the current answer (redirect). Once the
// run is over nothing takes the queue in until the next run starts, so a message is sent now as
// a run of its own, or removed.
function QueueBox({ queue, composer, running }: { queue: QueueItem[]; composer: ComposerState; running: boolean }) {
  const open = composer.queueOpen;
  return (
    <div className="queue" role="region" aria-label="Очередь сообщений">
      <button
        type="button"
        className="queue-toggle"
        aria-expanded={open}
        aria-controls="queue-items"
        onClick={composer.toggleQueue}
      >
        <span className={open ? 'queue-chevron open' : 'queue-chevron'} aria-hidden="true">
          ›
        </span>
        <span>В очереди · {queue.length}</span>
        {open && (
          <span className="queue-hint">{running ? ' — агент получит их по порядку' : ' — агент сейчас не работает'}</span>
        )}
      </button>
      <div id="queue-items" className="queue-items" hidden={!open}>
        {queue.map((item, i) => {
          const text = typeof item?.text === 'string' ? item.text : '';
          const attachments = Array.isArray(item?.attachments) ? item.attachments.length : 0;
          const steer = item?.steer === true;
          const id = typeof item?.id === 'string' ? item.id : '';
          return (
            <div key={id || i} className={steer ? 'queue-item steer' : 'queue-item'}>
              <span className="queue-text" title={text}>
                {text}
              </span>
              {attachments > 0 && <span className="muted small">📎 {attachments}</span>}
              {running ? (
                <button
                  type="button"
                  className="small-btn"
                  title="Доставить сейчас: прервать текущий ответ модели и продолжить задачу с этим сообщением"
                  disabled={steer}
                  onClick={() => void composer.redirect(id)}
                >
                  {steer ? 'Перенаправлено…' : 'Перенаправить'}
                </button>
              ) : (
                <button
                  type="button"
                  className="small-btn"
                  title="Начать задачу с этим сообщением"
                  onClick={() => void composer.sendQueued(item)}
                >
                  Отправить сейчас
                </button>
              )}
              <button
                type="button"
                className="small-btn"
                title="Убрать из очереди"
                aria-label="Убрать из очереди"
                onClick={() => void composer.remove(id)}
              >
                ×
              </button>
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function Composer(props: ComposerProps) {
  const { composer, preparing, disconnected, running, stopping, queue } = props;
  const { draft } = composer;
  const blocked = preparing || disconnected;
  const empty = draft.text.trim() === '';
  const shown = useShownPath();
  const readable = useReadableText();
  const line = errorLine(composer.error, props.saidElsewhere);

  function onKeyDown(e: React.KeyboardEvent<HTMLTextAreaElement>) {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void composer.send();
    }
  }

  // The button that sent the draft is disabled once the draft is empty, which would drop the
  // focus to the page's body; the next message is written in the text area.
  async function sendFromButton() {
    if (await composer.send()) composer.textArea.current?.focus();
  }

  function onPaste(e: React.ClipboardEvent<HTMLTextAreaElement>) {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    void composer.paste(files);
  }

  return (
    <div className="composer">
      {preparing && (
        <div className="preparing" role="status">
          <span aria-hidden="true">!</span>
          <span>
            <b>Kestrune ещё не готов</b>
            <br />
            Распаковывается Python — {props.pct}%. Первый запуск может занять несколько минут.
          </span>
        </div>
      )}
      {disconnected && (
        <div className="hint err">
          Папка этой сессии отключена. История доступна; для продолжения подключите папку снова или выберите проект.
        </div>
      )}
      {!line.fix && line.text !== '' ? (
        <div className="hint err">{line.text}</div>
      ) : line.fix && (
        <>
          <div className="hint err">{shown(composer.error)}</div>
          {/* A refusal that names an entry of the hidden folder (a trash of another user's when
              accepting, a session's file) has its way out right under it, as in the panels. */}
          <HiddenFix text={composer.error} />
        </>
      )}
      {queue.length > 0 && <QueueBox queue={queue} composer={composer} running={running} />}
      <div className="modes">
        {MODES.map((m) => (
          <button
            key={m}
            type="button"
            className={composer.mode === m ? 'tab on' : 'tab'}
            data-label={modeLabels[m]}
            title={modeDescriptions[m]}
            onClick={() => composer.setMode(m)}
          >
            {modeLabels[m]}
          </button>
        ))}
        <span className="muted small mode-hint" title={modeDescriptions[composer.mode]}>
          {modeDescriptions[composer.mode]}
        </span>
        {props.meter}
      </div>
      <div className="composer-box">
        {composer.origin !== null && (
          <div className="hint composer-origin" role="status">
            {composer.origin === ''
              ? 'Текст от виджета — проверьте и отправьте'
              : `Текст от виджета «${readable(composer.origin)}» — проверьте и отправьте`}
          </div>
        )}
        {composer.picker}
        {composer.pasting !== null && (
          <div className="hint paste-progress" role="status">
            {composer.pasting}
          </div>
        )}
        {composer.dragging && (
          <div className="attachment-drop-hint" role="status">
            Отпустите, чтобы приложить файлы
          </div>
        )}
        {draft.attachments.length > 0 && (
          <div className="chips">
            {draft.attachments.map((path) => (
              <span key={path} className="chip" title={readable(path)}>
                <PaperclipIcon size={12} /> <CutPath className="chip-name" path={path} />
                <button
                  type="button"
                  className="x"
                  aria-label={`Убрать ${readable(path)}`}
                  onClick={() => composer.removeAttachment(path)}
                >
                  ×
                </button>
              </span>
            ))}
          </div>
        )}
        <div className="row">
          <button
            type="button"
            className="icon-btn"
            title="Приложить файл"
            aria-label="Приложить файл"
            onClick={() => void composer.attach()}
          >
            <PaperclipIcon />
          </button>
          <textarea
            ref={composer.textArea}
            rows={2}
            placeholder="Задача… Перетащите файлы сюда или нажмите скрепку"
            value={draft.text}
            disabled={blocked}
            onChange={(e) => composer.setText(e.target.value)}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
          />
          {running ? (
            <>
              <button
                ref={composer.sendButton}
                type="button"
                className="primary"
                title="Агент работает: сообщение встанет в очередь и будет доставлено ему"
                disabled={empty || blocked}
                onClick={() => void sendFromButton()}
              >
                В очередь
              </button>
              <button
                type="button"
                className={stopping ? 'stop-btn stopping' : 'stop-btn'}
                title={stopping ? 'Останавливается…' : 'Остановить агента'}
                aria-label={stopping ? 'Останавливается…' : 'Остановить агента'}
                disabled={stopping}
                onClick={() => void composer.stop()}
              >
                <span className="stop-square" />
              </button>
            </>
          ) : (
            <button
              ref={composer.sendButton}
              type="button"
              className="primary"
              disabled={empty || blocked}
              onClick={() => void sendFromButton()}
            >
              {preparing ? 'Подготовка…' : 'Отправить'}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
