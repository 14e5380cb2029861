// The page's status from its start on: the "status" listener and the start's `get_status`, made
// as soon as the page's code begins to run instead of after the first drawing, and for the main
// screen the session's stored log right behind them (see feed/logPreload.ts). The start answer
// and the "status" events race; whichever arrives last is the page's status.
//
// A start answer for the main screen is handed over once that log has come, when the log is short
// (for a log over a megabyte, once its newest runs have come ahead of it): the screen then draws
// its feed in its first frame, with one render and one layout instead of two, and the page reads
// the log while it would only be waiting. A long log (one whose answer is larger than
// START_LOG_HOLD_BYTES, or slow to start: the back-end takes longer to check a longer log) is
// drawn after the screen, as it comes, and the screen is built while it is on its way.
// START_LOG_WAIT_MS bounds the wait when nothing comes at all.
import { backend } from './backend';
import { errorText, listen, type Unlisten } from './bridge';
import { preloadSessionLog, type PreloadProgress } from './feed/logPreload';
import { feedKey } from './feed/reducer';
import { chooseScreen, isStatus, newerStatus, sameStatus, type Status } from './status';

export const START_LOG_HOLD_BYTES = 6 << 20;
export const START_LOG_ANSWER_MS = 100;
export const START_LOG_WAIT_MS = 300;

/** Resolves once a short start log (or its preview) has come, or as soon as the log shows it is not short (see above). */
function shortLogIn(log: PreloadProgress): Promise<void> {
  const timers: ReturnType<typeof setTimeout>[] = [];
  let answered = false;
  const notShort = new Promise<void>((resolve) => {
    timers.push(setTimeout(resolve, START_LOG_WAIT_MS));
    timers.push(setTimeout(() => answered || resolve(), START_LOG_ANSWER_MS));
    void log.answered.then((bytes) => {
      answered = true;
      if (bytes !== null && bytes > START_LOG_HOLD_BYTES) resolve();
    });
  });
  return Promise.race([log.previewed, notShort]).then(() => timers.forEach(clearTimeout));
}

export interface StatusWatch {
  /** Hands over the newest status (and a start failure) at once, then every later one. */
  subscribe(onStatus: (status: Status) => void, onFailure: (text: string) => void): () => void;
  /** Stops listening. */
  close(): void;
}

export function watchStatus(): StatusWatch {
  let latest: Status | null = null;
  let failure: string | null = null;
  let closed = false;
  let broadcasts = 0; // "status" events taken so far
  const subscribers = new Set<{ onStatus: (s: Status) => void; onFailure: (t: string) => void }>();
  const push = (status: Status) => {
    if (!newerStatus(status, latest)) return;
    latest = status;
    for (const s of [...subscribers]) s.onStatus(status);
  };
  // The start answer may have been read before the event stream was subscribed, and a status
  // sent in between would be lost: the page would show the older one until the next broadcast,
  // and at start (the interpreter check, the skill seeding) there may be none. So once the stream
  // is subscribed and the start answer handed over, the status is asked for once more; the answer
  // is taken unless a broadcast came meanwhile or it says nothing new.
  let subscribed: () => void = () => {};
  let handedOver: () => void = () => {};
  void Promise.all([new Promise<void>((r) => (subscribed = r)), new Promise<void>((r) => (handedOver = r))]).then(() => {
    if (closed) return;
    const before = broadcasts;
    backend.status().then(
      (again) => {
        if (closed || !isStatus(again) || broadcasts !== before) return;
        if (!sameStatus(again, latest)) push(again);
      },
      () => {
        // The start answer stands; a later broadcast or command brings the news.
      },
    );
  });
  let unlisten: Unlisten | null = null;
  listen<unknown>('status', (payload) => {
    if (!closed && isStatus(payload)) {
      broadcasts++;
      push(payload);
    }
  }).then(
    (off) => {
      if (closed) off();
      else unlisten = off;
      subscribed();
    },
    () => {
      // Without the event stream the page still works from command answers.
    },
  );
  backend.status().then(
    (answer) => {
      if (closed || !isStatus(answer)) return;
      if (chooseScreen(answer, false) === 'main') {
        const workspace = typeof answer.config?.workspace === 'string' ? answer.config.workspace : '';
        const session = typeof answer.session === 'string' ? answer.session : '';
        const before = broadcasts;
        void shortLogIn(preloadSessionLog(feedKey(workspace === '' ? null : workspace, session), session)).then(() => {
          // A broadcast that came meanwhile is newer than this answer.
          if (!closed && broadcasts === before) push(answer);
          handedOver();
        });
        return;
      }
      push(answer);
      handedOver();
    },
    (e: unknown) => {
      if (closed) return;
      failure = errorText(e);
      for (const s of [...subscribers]) s.onFailure(failure);
    },
  );
  return {
    subscribe(onStatus, onFailure) {
      const entry = { onStatus, onFailure };
      subscribers.add(entry);
      if (failure !== null) onFailure(failure);
      else if (latest !== null) onStatus(latest);
      return () => {
        subscribers.delete(entry);
      };
    },
    close() {
      closed = true;
      subscribers.clear();
      unlisten?.();
    },
  };
}

let early: StatusWatch | null = null;

/** Starts watching before the page's screens exist; the first screen takes it over. */
export function watchStatusEarly(): void {
  early ??= watchStatus();
}

/** The watch started early, once; a new one after that (or when none was started). */
export function takeStatusWatch(): StatusWatch {
  const taken = early ?? watchStatus();
  early = null;
  return taken;
}
