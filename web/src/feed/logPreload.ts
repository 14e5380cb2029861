// The stored log of the session the page opens with, asked for as soon as the start status names
// it instead of after the main screen's first drawing. The rule of the feed holds: the "agent"
// listener is registered before the log is read, so no event falls between the two; events that
// arrive before the screen takes the preload over are kept and handed to it in order.
//
// A long log's newest runs come ahead of the whole (see InvokeOptions.onTail): the screen draws
// them first, as a preview, and lets the whole log be read once they are on screen (`release`).
//
// While the log is on its way the page's thread has little else to do (for a short log the start
// status holds the main screen back until it has come, see startStatus.ts), so the work registered
// with `whileStartLogLoads` runs then instead of at the feed's first drawing: once the answer's head
// shows that the log holds events. An empty log draws nothing that the work prepares for, and the
// page of an empty session then never takes the work's memory at all.
import { backend } from '../backend';
import { listen, type Unlisten } from '../bridge';
import { newestRuns, type SessionEvent } from './reducer';

/** How many of a long log's newest runs its preview holds: enough to fill a tall feed. */
export const PREVIEW_RUNS = 8;

/** What came of asking for the log: its stored events, or the failure. */
export type LogOutcome = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface LogPreload {
  key: string;
  /** The stored events (or the failure) of the session. */
  log: Promise<unknown>;
  /** Hands the kept events to `sink`, then every later one; resolves once the listener is registered. */
  adopt(sink: (payload: unknown) => void): Promise<Unlisten>;
  /**
   * The registered listener's removal and the log's outcome once both have come, else null: a
   * screen that finds both can draw the stored feed in its first frame.
   */
  settled(): { unlisten: Unlisten; log: LogOutcome } | null;
  /** The log's newest events once they have come ahead of the whole log, else null. */
  preview(): SessionEvent[] | null;
  /** Calls `cb` with the preview when it comes after this call. */
  onPreview(cb: (events: SessionEvent[]) => void): void;
  /** Lets the whole log be read, once its preview is on screen. */
  release(): void;
}

let pending: (LogPreload & { drop(): void }) | null = null;
let idleWork: (() => void) | null = null;
// Once a screen has looked for a preload, later ones would find no taker: only the start has one.
let looked = false;

/**
 * The whole answer for a log without events (the bridge's envelope around an empty list); any log
 * with an event answers with more.
 */
const EMPTY_LOG_ANSWER_BYTES = '{"ok":true,"value":[]}'.length;

/** Runs `work` once, while the start session's log is being fetched (if it ever is and is not empty). */
export function whileStartLogLoads(work: () => void): void {
  idleWork = work;
}

/** How a preload goes; neither promise rejects. */
export interface PreloadProgress {
  /** Once the answer's head has come: the log's size in bytes when known (null when not, or on failure). */
  answered: Promise<number | null>;
  /** Once the log's preview has come, or the listener and the log have settled without one. */
  previewed: Promise<void>;
  /** Once the listener and the log have both settled, whatever their outcome. */
  settled: Promise<void>;
}

/** Starts listening and asks for the session's log; a preload already waiting is dropped. */
export function preloadSessionLog(key: string, session: string): PreloadProgress {
  if (looked) return { answered: Promise.resolve(null), previewed: Promise.resolve(), settled: Promise.resolve() };
  pending?.drop();
  const kept: unknown[] = [];
  let sink: ((payload: unknown) => void) | null = null;
  let dropped = false;
  const listening = listen<unknown>('agent', (payload) => {
    if (dropped) return;
    if (sink) sink(payload);
    else kept.push(payload);
  });
  let onAnswer: (bytes: number | null) => void = () => {};
  const answered = new Promise<number | null>((resolve) => (onAnswer = resolve));
  let preview: SessionEvent[] | null = null;
  let previewTaker: ((events: SessionEvent[]) => void) | null = null;
  let onPreviewed: () => void = () => {};
  const previewed = new Promise<void>((resolve) => (onPreviewed = resolve));
  let release: () => void = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  const onTail = (lines: string[]) => {
    if (dropped) return Promise.resolve();
    preview = newestRuns(lines, PREVIEW_RUNS);
    if (preview === null) return Promise.resolve();
    onPreviewed();
    previewTaker?.(preview);
    return released;
  };
  const log = listening.then(() => backend.sessionLog(session, { onAnswer, onTail }));
  let unlisten: Unlisten | null = null;
  let outcome: LogOutcome | null = null;
  listening.then(
    (off) => (unlisten = off),
    () => {},
  );
  // A preload nobody takes must not report its failure as unhandled; the taker sees it on `log`.
  log.then(
    (value) => (outcome = { ok: true, value }),
    (error: unknown) => (outcome = { ok: false, error }),
  );
  // After the two handlers above, so that settled() answers once this resolves.
  const settled = Promise.allSettled([listening, log]).then(() => {
    onAnswer(null);
    onPreviewed();
  });
  // Once the log's answer has shown events (or a size it does not tell).
  const work = idleWork;
  idleWork = null;
  if (work) {
    void answered.then((bytes) => {
      if (bytes === null || bytes > EMPTY_LOG_ANSWER_BYTES) setTimeout(work, 0);
    });
  }
  pending = {
    key,
    log,
    adopt(next) {
      for (const payload of kept.splice(0)) next(payload);
      sink = next;
      return listening;
    },
    settled() {
      return unlisten !== null && outcome !== null ? { unlisten, log: outcome } : null;
    },
    preview: () => preview,
    onPreview(cb) {
      previewTaker = cb;
    },
    release,
    drop() {
      dropped = true;
      release();
      kept.length = 0;
      listening.then(
        (off) => off(),
        () => {},
      );
    },
  };
  return { answered, previewed, settled };
}

/**
 * The log of the waiting preload for `key` once its listener and log have both come, without taking
 * the preload: a screen's first render may draw it, and the screen's effect then takes the preload.
 */
export function settledStartLog(key: string): LogOutcome | null {
  if (pending === null || pending.key !== key) return null;
  return pending.settled()?.log ?? null;
}

/** The preview of the waiting preload for `key`, without taking it (see settledStartLog). */
export function startLogPreview(key: string): SessionEvent[] | null {
  if (pending === null || pending.key !== key) return null;
  return pending.preview();
}

/** The waiting preload when it is for `key`; any other is dropped. Each preload is taken once. */
export function takeLogPreload(key: string): LogPreload | null {
  looked = true;
  const taken = pending;
  pending = null;
  if (taken === null) return null;
  if (taken.key !== key) {
    taken.drop();
    return null;
  }
  return taken;
}
