// The stored log of the session the page opens with, asked for as soon as the start status names
// it instead of after the main screen's first drawing. The rule of the feed holds: the "agent"
// listener is registered before the log is read, so no event falls between the two; events that
// arrive before the screen takes the preload over are kept and handed to it in order.
import { backend } from '../backend';
import { listen, type Unlisten } from '../bridge';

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
  settled(): { unlisten: Unlisten; log: { ok: true; value: unknown } | { ok: false; error: unknown } } | null;
}

let pending: (LogPreload & { drop(): void }) | null = null;
// Once a screen has looked for a preload, later ones would find no taker: only the start has one.
let looked = false;

/** Starts listening and asks for the session's log; a preload already waiting is dropped. */
export function preloadSessionLog(key: string, session: string): void {
  if (looked) return;
  pending?.drop();
  const kept: unknown[] = [];
  let sink: ((payload: unknown) => void) | null = null;
  let dropped = false;
  const listening = listen<unknown>('agent', (payload) => {
    if (dropped) return;
    if (sink) sink(payload);
    else kept.push(payload);
  });
  const log = listening.then(() => backend.sessionLog(session));
  let unlisten: Unlisten | null = null;
  let outcome: { ok: true; value: unknown } | { ok: false; error: unknown } | null = null;
  listening.then(
    (off) => (unlisten = off),
    () => {},
  );
  // A preload nobody takes must not report its failure as unhandled; the taker sees it on `log`.
  log.then(
    (value) => (outcome = { ok: true, value }),
    (error: unknown) => (outcome = { ok: false, error }),
  );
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
    drop() {
      dropped = true;
      kept.length = 0;
      listening.then(
        (off) => off(),
        () => {},
      );
    },
  };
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
