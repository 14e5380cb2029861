// The feed of the shown session: its stored log read once its live listener is registered (so no
// event falls between them), a long log's newest runs drawn first, and the live "agent" events folded
// in arrival order, a streamed answer's deltas at the pace of streamPacer.ts.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { backend } from '../backend';
import { errorText, listen } from '../bridge';
import { PREVIEW_RUNS, settledStartLog, startLogPreview, takeLogPreload } from '../feed/logPreload';
import {
  foldEvents,
  isMergeBuilt,
  mergeLive,
  mergeStored,
  newMergeState,
  newestRuns,
  type FeedItem,
  type LogMergeState,
  type SessionEvent,
} from '../feed/reducer';
import { streamPacer, type StreamPacer } from './streamPacer';

interface FeedState {
  merge: LogMergeState;
  items: FeedItem[];
  /** A long stored log's newest runs folded on their own, drawn until the whole log is merged. */
  preview?: { items: FeedItem[]; events: number };
  /** How far the feed's item keys are shifted: the preview's items keep theirs in the whole feed. */
  keyShift: number;
}

type ListenerState = { state: 'waiting' } | { state: 'ready' } | { state: 'failed'; text: string };

const NO_ITEMS: FeedItem[] = [];

/** The feed once a stored log's answer is folded under the live events kept in `merge`. */
function withStoredLog(merge: LogMergeState, stored: unknown, previewed = 0): FeedState {
  const merged = mergeStored(merge, Array.isArray(stored) ? (stored as SessionEvent[]) : [], previewed);
  return { merge: merged.state, items: merged.items, keyShift: merged.before ?? 0 };
}

function previewOf(events: SessionEvent[]): FeedState['preview'] {
  return { items: foldEvents(events), events: events.length };
}

/** Calls `work` once the next frame has been drawn (or a while later, when no frame comes). */
function afterPaint(work: () => void): () => void {
  let done = false;
  const once = () => {
    if (!done) {
      done = true;
      work();
    }
  };
  let next: ReturnType<typeof setTimeout> | undefined;
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => (next = setTimeout(once, 0))) : null;
  const late = setTimeout(once, frame === null ? 0 : 250);
  return () => {
    done = true;
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(next);
    clearTimeout(late);
  };
}

/** A new feed for `key`: the start's stored log folded in when it has come (and was read), else empty. */
function foldedStartLog(key: string): FeedState {
  const log = settledStartLog(key);
  const fresh = newMergeState(key);
  if (log !== null && log.ok) return withStoredLog(fresh, log.value);
  const preview = startLogPreview(key);
  return { merge: fresh, items: [], keyShift: 0, preview: preview === null ? undefined : previewOf(preview) };
}

export interface SessionFeed {
  /** The items drawn now: the whole feed once built, a long log's newest runs until then. */
  items: FeedItem[];
  /** How far the items' keys are shifted (see Feed's `keyShift`). */
  keyShift: number;
}

/**
 * The feed of `session` (`key` names it with its workspace). `onEvent` hears every live event but a
 * streamed delta, after it is folded in; `setError` gets a failure to read the log or to listen.
 */
export function useSessionFeed(
  key: string,
  session: string,
  setError: (text: string) => void,
  onEvent: (event: SessionEvent) => void,
): SessionFeed {
  const keyNow = useRef(key);
  keyNow.current = key;
  const eventNow = useRef(onEvent);
  eventNow.current = onEvent;

  // The feed: the merge state lives in a ref so that live events fold in arrival order without
  // waiting for a render; the state copy draws it. The start's log, when it has already come, is
  // folded for the first render (the layout effect below then takes its listener over).
  const [startFeed] = useState(() => foldedStartLog(key));
  const feedRef = useRef<FeedState>(startFeed);
  if (feedRef.current.merge.key !== key) feedRef.current = { merge: newMergeState(key), items: [], keyShift: 0 };
  const [feed, setFeed] = useState<FeedState>(feedRef.current);
  const previewShown = feed.merge.key === key && !isMergeBuilt(feed.merge) && feed.preview !== undefined;
  const shownItems =
    feed.merge.key !== key ? NO_ITEMS : isMergeBuilt(feed.merge) ? feed.items : (feed.preview?.items ?? NO_ITEMS);

  // A streamed answer comes in hundreds of deltas a second: they are folded as they come, and the
  // feed is drawn with them at the pace of streamPacer.ts, inside an animation frame (left to the
  // scheduler, the drawing would come in a task after the frame, be laid out there at once and
  // reach the screen a frame later). Any other event draws at once, pending deltas included.
  const pacer = useRef<StreamPacer | null>(null);
  pacer.current ??= streamPacer(() => flushSync(() => setFeed(feedRef.current)));
  const drawFeed = useCallback(() => {
    pacer.current?.cancel();
    setFeed(feedRef.current);
  }, []);
  useEffect(() => () => pacer.current?.cancel(), []);

  const onAgentEvent = useCallback(
    (payload: unknown) => {
      if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return;
      const event = payload as SessionEvent;
      const before = feedRef.current;
      const merged = mergeLive(before.merge, before.items, event);
      const delta = event.kind === 'text_delta' || event.kind === 'reasoning_delta';
      if (merged.state !== before.merge || merged.items !== before.items) {
        feedRef.current = { ...before, merge: merged.state, items: merged.items };
        if (delta) pacer.current?.request();
        else drawFeed();
      }
      if (!delta) eventNow.current(event);
    },
    [drawFeed],
  );

  // The read of the whole log that waits while its newest runs are drawn.
  const releaseLog = useRef<(() => void) | null>(null);
  // A long stored log's newest runs, drawn while the whole log is read (unless the first render drew
  // them already); `release` lets that read go on once they are on screen, or at once when they are
  // not for the current feed or come after the whole log.
  const showPreview = useCallback((forKey: string, events: SessionEvent[], release: () => void) => {
    const now = feedRef.current;
    if (now.merge.key !== forKey || isMergeBuilt(now.merge)) return release();
    releaseLog.current = release;
    if (now.preview !== undefined) return;
    feedRef.current = { ...now, preview: previewOf(events) };
    setFeed(feedRef.current);
  }, []);

  // The stored log folded under the live events that came before it.
  const foldStored = useCallback((stored: unknown) => {
    feedRef.current = withStoredLog(feedRef.current.merge, stored, feedRef.current.preview?.events);
    setFeed(feedRef.current);
  }, []);

  // One "agent" listener for the life of the screen: the start's preload when it was made for this
  // feed (its log is then already on its way), otherwise one of its own. Taken before the first
  // frame is drawn: when the preload's listener and log have both come, the feed is in that frame.
  const [listener, setListener] = useState<ListenerState>({ state: 'waiting' });
  const preloadedLog = useRef<{ key: string; log: Promise<unknown> } | null>(null);
  useLayoutEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    const deliver = (payload: unknown) => {
      if (alive) onAgentEvent(payload);
    };
    const preload = takeLogPreload(keyNow.current);
    const ready = preload?.settled() ?? null;
    if (preload !== null && ready !== null) {
      void preload.adopt(deliver);
      off = ready.unlisten;
      if (!ready.log.ok) setError(errorText(ready.log.error));
      if (!isMergeBuilt(feedRef.current.merge)) foldStored(ready.log.ok ? ready.log.value : []);
      setListener({ state: 'ready' });
      return () => {
        alive = false;
        off?.();
      };
    }
    const own = preload ? { key: preload.key, log: preload.log } : null;
    preloadedLog.current = own;
    if (preload !== null) {
      // A long log's newest runs come first: drawn at once, and the whole log is read after them.
      const preview = (events: SessionEvent[]) => (alive ? showPreview(preload.key, events, preload.release) : preload.release());
      const early = preload.preview();
      if (early !== null) preview(early);
      else preload.onPreview(preview);
    }
    (preload ? preload.adopt(deliver) : listen<unknown>('agent', deliver)).then(
      (unlisten) => {
        if (!alive) return unlisten();
        off = unlisten;
        setListener({ state: 'ready' });
      },
      (e: unknown) => {
        if (alive) setListener({ state: 'failed', text: errorText(e) });
      },
    );
    return () => {
      alive = false;
      off?.();
      // A log read for a listener that is gone would miss what the next listener has not seen.
      if (preloadedLog.current === own) preloadedLog.current = null;
      releaseLog.current?.();
      releaseLog.current = null;
    };
  }, [onAgentEvent, foldStored, showPreview, setError]);

  // The whole log is read once its preview has been drawn.
  useEffect(() => {
    const release = releaseLog.current;
    if (!previewShown || release === null) return;
    releaseLog.current = null;
    const cancel = afterPaint(release);
    return () => {
      cancel();
      release();
    };
  }, [previewShown]);

  useEffect(() => {
    if (listener.state === 'failed') setError(listener.text);
  }, [listener, setError]);

  // The stored log of the current feed, read only once the listener is registered, so that no
  // event falls between the file and the live stream.
  const listenerDone = listener.state !== 'waiting';
  const listenerFailed = listener.state === 'failed';
  useEffect(() => {
    // Folded already when the screen took over a finished preload.
    if (!listenerDone || (feedRef.current.merge.key === key && isMergeBuilt(feedRef.current.merge))) return;
    let cancelled = false;
    const finish = (stored: unknown) => {
      if (cancelled || feedRef.current.merge.key !== key) return;
      foldStored(stored);
    };
    if (listenerFailed) {
      finish([]);
    } else {
      const preloaded = preloadedLog.current;
      preloadedLog.current = null;
      // Another session's log: a long one's newest runs are drawn first here too.
      const onTail = (lines: string[]) =>
        new Promise<void>((resolve) => {
          const events = cancelled ? null : newestRuns(lines, PREVIEW_RUNS);
          if (events === null) resolve();
          else showPreview(key, events, resolve);
        });
      (preloaded !== null && preloaded.key === key ? preloaded.log : backend.sessionLog(session, { onTail })).then(
        (answer) => finish(answer),
        (e: unknown) => {
          if (cancelled) return;
          setError(errorText(e));
          finish([]);
        },
      );
    }
    return () => {
      cancelled = true;
      releaseLog.current?.();
      releaseLog.current = null;
    };
    // `key` names the session and workspace: the log is read once per key.
  }, [key, listenerDone, listenerFailed]);

  return { items: shownItems, keyShift: feed.keyShift };
}
