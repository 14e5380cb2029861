// The screen the user works in: the header with the workspace, project, model and status pills,
// the feed of the current session built from its stored log and the live "agent" events, the
// review panels and the composer.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { backend, type PermissionAnswer } from '../backend';
import { appWindow, errorText, listen, type Unlisten } from '../bridge';
import { Composer } from '../composer/Composer';
import { useComposer } from '../composer/useComposer';
import { useFolderOpener } from '../content/desktopOpen';
import { FolderIcon, GearIcon } from '../content/icons';
import { warmMarkdown } from '../content/MarkdownView';
import { Feed } from '../feed/Feed';
import { PREVIEW_RUNS, settledStartLog, startLogPreview, takeLogPreload } from '../feed/logPreload';
import {
  feedKey,
  foldEvents,
  isForSession,
  isMergeBuilt,
  mergeLive,
  mergeStored,
  newMergeState,
  newestRuns,
  type FeedItem,
  type LogMergeState,
  type SessionEvent,
} from '../feed/reducer';
import { LEGACY_SCOPE, providerLabels } from '../labels';
import { StatusPills, pythonPill } from '../main-screen/StatusPills';
import { useReviewLists } from '../main-screen/useReviewLists';
import { ProjectNamesContext, projectNames } from '../feed/projectNames';
import { useSessionList } from '../main-screen/useSessionList';
import { useSessionOps } from '../main-screen/useSessionOps';
import { archivedNotice, sessionAfterArchive } from '../main-screen/archiveCurrent';
import { countWaiting, otherWaiting, type WaitingAsks } from '../main-screen/waiting';
import { ReviewPanel, type ReviewItem } from '../review/ReviewPanel';
import type { QueueItem, SetStatus, Status } from '../status';
import {
  anySessionRunning,
  configFolderProblem,
  folderAddress,
  unavailableProjects,
  workspaceMissing,
  workspaceProblem,
} from '../status';
import { useStatusPoll } from '../statusPoll';
import { lastComponent } from '../text';
import { ContextMeter } from '../main-screen/ContextMeter';
import { UpdateBanner } from '../main-screen/UpdateBanner';
import { MemoryDialog } from '../memory/MemoryDialog';
import type { SessionInfo } from '../sessions';
import { SettingsModal, type MemoryScope } from '../settings/SettingsModal';
import { WorkspaceGone, workspaceGoneTitle } from '../main-screen/WorkspaceGone';
import { streamPacer, type StreamPacer } from '../main-screen/streamPacer';
import { ProjectsDrawer } from '../sidebar/ProjectsDrawer';
import { SessionSidebar } from '../sidebar/SessionSidebar';
import { TasksDrawer } from '../sidebar/TasksDrawer';

export interface WorkspaceViewProps {
  status: Status;
  setStatus: SetStatus;
  refreshStatus: () => Promise<void>;
  /** Shows the skills set-up in place of this screen. */
  openSkillsSetup: () => void;
}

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

function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : [];
}


/** The message a run_end says it ended without storing, when it says so. */
function unsavedMessage(event: SessionEvent): { text: string; attachments: string[] } | null {
  const value = (event as { unsaved_message?: unknown }).unsaved_message;
  if (value === null || typeof value !== 'object') return null;
  const message = value as { text?: unknown; attachments?: unknown };
  const text = str(message.text);
  const attachments = texts(message.attachments);
  return text.trim() === '' && attachments.length === 0 ? null : { text, attachments };
}

function projectFolders(status: Status): { id: string; path: string }[] {
  const folders = status.config?.project_folders;
  return Array.isArray(folders) ? folders.filter((f) => f !== null && typeof f === 'object') : [];
}

function projectLabel(status: Status): string {
  const active = status.config?.active_project;
  const folder = projectFolders(status).find((f) => typeof active === 'string' && f.id === active);
  return folder ? lastComponent(str(folder.path)) : 'Все проекты';
}

/** A connected folder of the project choice that cannot be worked in now. */
export interface FolderTrouble {
  /** The folder's name, as the panels show it. */
  name: string;
  path: string;
  /** Why, in the back-end's words, with the place and what to do. */
  why: string;
}

/**
 * The folders of the project choice that cannot be worked in now: the active project's folder, or
 * with all projects chosen every connected one; none when all are there.
 */
export function projectTrouble(status: Status): FolderTrouble[] {
  const active = status.config?.active_project;
  const gone = new Map(unavailableProjects(status));
  return projectFolders(status)
    .filter((f) => gone.has(f.id) && (typeof active !== 'string' || f.id === active))
    .map((f) => ({ name: lastComponent(str(f.path)), path: str(f.path), why: gone.get(f.id) ?? '' }));
}

/** The header's word for `projectTrouble`, after the project's name. */
export function projectTroubleLabel(status: Status, trouble: readonly FolderTrouble[]): string {
  if (trouble.length === 0) return '';
  if (typeof status.config?.active_project === 'string') return ' — папка недоступна';
  return trouble.length === 1 ? ' · одна папка недоступна' : ` · недоступно папок: ${trouble.length}`;
}

function modelLabel(status: Status): string {
  const active = str(status.config?.active);
  const label = Object.hasOwn(providerLabels, active) ? providerLabels[active as keyof typeof providerLabels] : active;
  const providers = status.config?.providers;
  const provider = providers && typeof providers === 'object' && Object.hasOwn(providers, active) ? providers[active] : null;
  return `${label} · ${str(provider?.model)}`;
}

function isDisconnected(status: Status): boolean {
  const project = status.session_project;
  if (typeof project !== 'string') return false;
  return !projectFolders(status).some((f) => f.id === project);
}

export function WorkspaceView(props: WorkspaceViewProps) {
  const { status, refreshStatus } = props;
  useStatusPoll(anySessionRunning(status), refreshStatus);

  const workspacePath = str(status.config?.workspace);
  const workspace = workspacePath === '' ? null : workspacePath;
  const session = str(status.session);
  const key = feedKey(workspace, session);
  const runningSessions = texts(status.running_sessions);
  const running = status.running === true;
  const stopping = texts(status.stopping_sessions).includes(session);
  const queue: QueueItem[] = Array.isArray(status.queue) ? status.queue : [];
  const python = pythonPill(status);
  const preparing = python.preparing;
  const pct = typeof status.py_setup?.pct === 'number' ? status.py_setup.pct : 0;
  const disconnected = isDisconnected(status);
  const workspaceGone = workspaceMissing(status);
  const workspaceTrouble = workspaceProblem(status);
  // The same texts keep the same array, so the sidebar draws again only when they change.
  const troubleKey = JSON.stringify(projectTrouble(status));
  const foldersTrouble = useMemo(() => JSON.parse(troubleKey) as FolderTrouble[], [troubleKey]);

  const composer = useComposer({
    session,
    workspace,
    preparing,
    disconnected,
    workspaceGone,
    initialMode: str(status.config?.mode),
    refreshStatus,
  });
  const { setError, dropError, giveBack } = composer;

  // Live ends of the shown session's runs, counted: the review list tells what became of a run's
  // files only when it was loaded after that run ended.
  const endsSeen = useRef(0);
  const { sessionItems, sessionAsOf, legacyItems, reloadReview } = useReviewLists<ReviewItem>(
    key,
    session,
    workspace,
    () => endsSeen.current,
  );
  const { sessions, loading: sessionsLoading, reloadSessionList } = useSessionList<SessionInfo>(workspace, setError);
  const { switching, openSession, newSession } = useSessionOps({ session, refreshStatus, reloadSessionList, setError });
  const [waiting, setWaiting] = useState<WaitingAsks>(() => new Map());
  const [sidebarShown, setSidebarShown] = useState(true);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [memoryScope, setMemoryScope] = useState<MemoryScope | null>(null);
  const [drawer, setDrawer] = useState<'projects' | 'tasks' | null>(null);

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

  const activeProject = typeof status.config?.active_project === 'string' ? status.config.active_project : null;
  const now = useRef({ session, key, refreshStatus, reloadReview, reloadSessionList, sessions, activeProject, openSession, newSession, giveBack });
  now.current = { session, key, refreshStatus, reloadReview, reloadSessionList, sessions, activeProject, openSession, newSession, giveBack };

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

  const onAgentEvent = useCallback((payload: unknown) => {
    if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return;
    const event = payload as SessionEvent;
    if (event.kind === 'run_end' && isForSession(event, now.current.session)) endsSeen.current += 1;
    const before = feedRef.current;
    const merged = mergeLive(before.merge, before.items, event);
    const delta = event.kind === 'text_delta' || event.kind === 'reasoning_delta';
    if (merged.state !== before.merge || merged.items !== before.items) {
      feedRef.current = { ...before, merge: merged.state, items: merged.items };
      if (delta) pacer.current?.request();
      else drawFeed();
    }
    if (delta) return;
    setWaiting((w) => countWaiting(w, event));
    // The answer's first drawing comes soon: the Markdown renderer warms up while the model
    // thinks (once a page), not in the middle of the stream.
    if (event.kind === 'run_start') setTimeout(warmMarkdown, 0);
    if (event.kind === 'run_start' || event.kind === 'run_end') {
      void now.current.refreshStatus();
      void now.current.reloadSessionList();
    }
    // A run that ended before its message was stored gives the message back to the user.
    const unsaved = event.kind === 'run_end' ? unsavedMessage(event) : null;
    if (unsaved !== null) now.current.giveBack(str(event.session) || now.current.session, unsaved.text, unsaved.attachments);
    if (
      isForSession(event, now.current.session) &&
      (event.kind === 'run_end' ||
        event.kind === 'tool_result' ||
        event.kind === 'auto_accept' ||
        event.kind === 'reviewed')
    ) {
      now.current.reloadReview();
    }
  }, [drawFeed]);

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
    const preload = takeLogPreload(now.current.key);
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

  useEffect(() => {
    reloadReview();
  }, [key, reloadReview]);

  // A connected folder added, removed or given back changes where waiting files go (and whether
  // they can go at all): the lists are read anew at once, not when another session is opened.
  const folderList = JSON.stringify(projectFolders(status).map((f) => [f.id, f.path]));
  const foldersSeen = useRef(folderList);
  useEffect(() => {
    if (foldersSeen.current === folderList) return;
    foldersSeen.current = folderList;
    reloadReview();
  }, [folderList, reloadReview]);

  // Back to the page (its window focused, its tab shown again): the status is asked anew, so that a
  // workspace folder moved away meanwhile is said before the user acts, and one moved back goes
  // back to work without being chosen again.
  useEffect(() => {
    // A tab shown again fires both events, and focus also comes back from every widget frame: one
    // question at a time is enough.
    let asking = false;
    const back = () => {
      if (asking || document.visibilityState !== 'visible') return;
      asking = true;
      void Promise.resolve(now.current.refreshStatus()).finally(() => {
        asking = false;
      });
    };
    window.addEventListener('focus', back);
    document.addEventListener('visibilitychange', back);
    // The desktop window tells its activation on the event stream as well, so the page hears it
    // whether or not the web view passes it on as a focus event.
    let alive = true;
    let off: Unlisten | null = null;
    appWindow
      .onEvent<unknown>((event) => {
        const e = event as { type?: unknown; focused?: unknown } | null;
        if (alive && e?.type === 'focus' && e.focused === true) back();
      })
      .then(
        (unlisten) => {
          if (alive) off = unlisten;
          else unlisten();
        },
        () => {
          // Without the event stream the page's own focus events still serve.
        },
      );
    return () => {
      alive = false;
      off?.();
      window.removeEventListener('focus', back);
      document.removeEventListener('visibilitychange', back);
    };
  }, []);

  useEffect(() => {
    void reloadSessionList();
  }, [session, workspace, reloadSessionList]);

  // A folder put back in its place may hold more than when it went (or the lists may have been
  // asked for while it was away): its sessions and prepared files are read anew.
  const wasGone = useRef(workspaceGone);
  useEffect(() => {
    if (wasGone.current && !workspaceGone) {
      void reloadSessionList();
      reloadReview();
    }
    wasGone.current = workspaceGone;
  }, [workspaceGone, reloadSessionList, reloadReview]);

  const answer = useCallback(
    async (id: string, value: PermissionAnswer) => {
      try {
        await backend.answer(now.current.session, id, value);
      } catch (e) {
        setError(errorText(e));
      }
    },
    [setError],
  );

  // What became of the accepted files reaches the feed as the session's "reviewed" event. A refusal
  // stays on the error line until an accept goes through (its way out used, say).
  const acceptRefusal = useRef('');
  const accept = useCallback(
    async (rels: string[]) => {
      try {
        await backend.accept(rels, now.current.session);
        dropError(acceptRefusal.current);
        acceptRefusal.current = '';
      } catch (e) {
        acceptRefusal.current = errorText(e);
        setError(acceptRefusal.current);
      }
      now.current.reloadReview();
    },
    [setError, dropError],
  );

  // A connected folder gone from its place or back in it: the waiting files are read anew at once,
  // so that one that would replace a file there says so before anything is accepted, and a refusal
  // that told of the folder's absence is no longer shown.
  const unavailableKey = JSON.stringify(unavailableProjects(status));
  const unavailableSeen = useRef(unavailableKey);
  useEffect(() => {
    if (unavailableSeen.current === unavailableKey) return;
    unavailableSeen.current = unavailableKey;
    dropError(acceptRefusal.current);
    acceptRefusal.current = '';
    reloadReview();
  }, [unavailableKey, reloadReview, dropError]);

  // A follow-up from an HTML result only goes into the composer, after the user's own draft, naming
  // the widget: a page the model wrote never starts a run by itself; the user reads it and sends it.
  const { putText, runContinue: continueRun } = composer;
  const followup = useCallback(
    (text: string, source?: string) => putText(typeof text === 'string' ? text : '', typeof source === 'string' ? source : ''),
    [putText],
  );
  const runContinue = useCallback(() => void continueRun(), [continueRun]);

  const pendingRels = useMemo(
    () => new Set(sessionItems.map((item) => str((item as { rel?: unknown } | null)?.rel))),
    [sessionItems],
  );
  // What the drawer offers only to reject, the feed's cards offer only to reject too.
  const reviewProblems = useMemo(() => {
    const problems = new Map<string, string>();
    for (const item of sessionItems) {
      const { rel, problem } = (item ?? {}) as { rel?: unknown; problem?: unknown };
      if (typeof problem === 'string' && problem !== '') problems.set(str(rel), problem);
    }
    return problems;
  }, [sessionItems]);
  const reviewWaiting = useMemo(() => new Map(sessionItems.map((item) => [str(item?.rel), item])), [sessionItems]);
  // The sidebar's edits: each reloads the list and hands a failure back to the sidebar as text.
  const sessionEdit = useCallback(async (work: () => Promise<unknown>, status = false) => {
    try {
      await work();
    } catch (e) {
      throw errorText(e);
    }
    if (status) await now.current.refreshStatus();
    await now.current.reloadSessionList();
  }, []);
  const renameSession = useCallback(
    (id: string, title: string) => sessionEdit(() => backend.sessionRename(id, title)),
    [sessionEdit],
  );
  const pinSession = useCallback(
    (id: string, pinned: boolean) => sessionEdit(() => backend.sessionPin(id, pinned)),
    [sessionEdit],
  );
  const archiveSession = useCallback(
    async (id: string, archived: boolean): Promise<string | void> => {
      const { session: shown, sessions: listed, activeProject: project } = now.current;
      await sessionEdit(() => backend.sessionArchive(id, archived));
      if (!archived || id !== shown) return;
      const next = sessionAfterArchive(listed, id, project);
      const moved = next === null ? await now.current.newSession() : await now.current.openSession(next.id);
      // A failed switch is in the error line; the archive itself was done.
      if (moved) {
        await now.current.reloadSessionList();
        return archivedNotice(
          listed.find((s) => s.id === id),
          next,
        );
      }
    },
    [sessionEdit],
  );
  const deleteSession = useCallback((id: string) => sessionEdit(() => backend.sessionDelete(id), true), [sessionEdit]);

  // Every status poll brings a new configuration object; the map is built anew only when the
  // connected folders themselves change, so the sidebar does not re-derive its rows each time.
  const foldersKey = JSON.stringify(
    projectFolders(status)
      .filter((f) => typeof f.id === 'string')
      .map((f) => [f.id, str(f.path)]),
  );
  const projectPaths = useMemo(
    () => new Map<string, string>(JSON.parse(foldersKey) as [string, string][]),
    [foldersKey],
  );
  const folderNames = useMemo(() => projectNames(projectPaths), [projectPaths]);
  const runningKey = runningSessions.join('\n');
  // A new set only when the running sessions change, so the sidebar's rows are not redrawn on
  // every status poll.
  const busySessions = useMemo(() => new Set(runningKey === '' ? [] : runningKey.split('\n')), [runningKey]);
  const closeDrawer = useCallback(() => setDrawer(null), []);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const closeMemory = useCallback(() => setMemoryScope(null), []);
  const memoryChanged = useCallback(() => void now.current.refreshStatus(), []);

  const waitingElsewhere = otherWaiting(waiting, session);
  const runningCount = runningSessions.length;
  const sessionRuns = runningSessions.includes(session);
  const folderOpener = useFolderOpener();
  // The workspace button: the folder, or, when it is gone, the choice of it again. The status is
  // asked anew as well: the folder may have gone since the last one, and the page then says so.
  const [chooseAsked, setChooseAsked] = useState(false);
  const chooseTaken = useCallback(() => setChooseAsked(false), []);
  const openWorkspace = () => {
    if (workspaceGone) {
      setChooseAsked(true);
      return;
    }
    void refreshStatus();
    folderOpener.openFolder(folderAddress(status, workspacePath)).catch(() => {
      // Opening the folder is a convenience; a refusal is not reported.
    });
  };

  const screen = (
    <div className="ws">
      {/* Two groups: where the user works, and the state and tools. When both do not fit on one
          line the tools take a second one, so no pill is ever cut; which of the two layouts holds
          depends on the window's width and the tools' width alone, so a pill whose text changes
          moves nothing else. */}
      <header>
        <div className="head-where">
          <span className="brand">Kestrune</span>
          <button
            type="button"
            className={workspaceGone ? 'folder gone' : 'folder'}
            title={workspaceGone ? `${workspaceGoneTitle(workspaceTrouble)}: ${workspacePath}` : workspacePath}
            onClick={openWorkspace}
          >
            <FolderIcon />
            <span className="ellipsis"> Kestrune: {lastComponent(workspacePath)}</span>
          </button>
          <button
            type="button"
            className={foldersTrouble.length > 0 ? 'ghost project-btn gone' : 'ghost project-btn'}
            title={foldersTrouble.length > 0 ? foldersTrouble.map((t) => t.why).join('\n') : projectLabel(status)}
            aria-haspopup="dialog"
            onClick={() => setDrawer('projects')}
          >
            <span className="ellipsis">
              Проект: {projectLabel(status)}
              {projectTroubleLabel(status, foldersTrouble)}
            </span>{' '}
            ▾
          </button>
          <span className="pill model-pill" title="Модель">
            {modelLabel(status)}
          </span>
        </div>
        <div className="head-tools">
          {waitingElsewhere.length > 0 && (
            <button
              type="button"
              className="pill bad waiting-pill"
              title="Агент в другой сессии ждёт разрешения"
              onClick={() => void openSession(waitingElsewhere[0])}
            >
              ❓ Ждёт ответа в другой сессии
            </button>
          )}
          <StatusPills status={status} openSkillsSetup={props.openSkillsSetup} openMemory={setMemoryScope} />
          <button type="button" className="ghost tasks-btn" aria-haspopup="dialog" onClick={() => setDrawer('tasks')}>
            Задачи · {runningCount}
          </button>
          <button
            type="button"
            className="ghost sessions-btn"
            aria-expanded={sidebarShown}
            aria-controls="session-sidebar"
            onClick={() => setSidebarShown((shown) => !shown)}
          >
            Сессии{runningCount > 0 ? ` · ${runningCount} в работе` : ''}
          </button>
          <button
            type="button"
            className="icon-btn"
            title="Настройки"
            aria-label="Настройки"
            aria-haspopup="dialog"
            onClick={() => setSettingsOpen(true)}
          >
            <GearIcon />
          </button>
        </div>
      </header>
      {configFolderProblem(status) !== '' && (
        // A configuration folder the program cannot write in (one run with sudo leaves root's): the
        // settings read, but no change of them is kept until the user gives the folder back.
        <div className="config-banner small err" role="alert">
          {configFolderProblem(status)}
        </div>
      )}
      <UpdateBanner busy={runningCount > 0} />
      <main>
        <SessionSidebar
            key={workspacePath}
            hidden={!sidebarShown}
            unavailable={workspaceGone}
            sessionsProblem={status.sessions_problem}
            keptProblems={status.kept_problems}
            foldersTrouble={foldersTrouble}
            onSessionsCleared={() => {
              void now.current.refreshStatus();
              void now.current.reloadSessionList();
            }}
            items={sessions}
            current={session}
            project={activeProject}
            projectPaths={projectPaths}
            busy={busySessions}
            asks={waiting}
            loading={sessionsLoading}
            onOpen={openSession}
            onNew={newSession}
            onRename={renameSession}
            onPin={pinSession}
            onArchive={archiveSession}
            onDelete={deleteSession}
          />
        <div className={composer.dragging ? 'chat drag' : 'chat'} aria-busy={switching}>
          {workspaceGone ? (
            <div className="feed">
              <WorkspaceGone
                path={workspacePath}
                problem={workspaceTrouble}
                config={status.config}
                onSaved={props.setStatus}
                onBack={props.setStatus}
                chooseAsked={chooseAsked}
                onChooseTaken={chooseTaken}
              />
            </div>
          ) : shownItems.length === 0 ? (
            <div className="feed">
              <div className="empty">
                <h2>Что сделать?</h2>
                <p>
                  Опишите задачу и приложите файлы: перетащите в окно, вставьте из буфера (Ctrl+V) или нажмите на
                  скрепку. Например: «Сгруппируй продажи по регионам из sales.csv, построй график и сделай отчёт
                  report.md».
                </p>
                <p className="small">
                  Каждый шаг агента виден ниже: что он решил, какой инструмент вызвал, с какими аргументами и что
                  получил.
                </p>
              </div>
            </div>
          ) : (
            // The feed keeps to its newest item while the reader is at its bottom.
            <Feed
              key={key}
              items={shownItems}
              keyShift={feed.keyShift}
              onAnswer={answer}
              workspace={workspacePath}
              session={session}
              onContinue={preparing ? undefined : runContinue}
              onFollowup={preparing ? undefined : followup}
              pendingRels={pendingRels}
              reviewProblems={reviewProblems}
              reviewWaiting={reviewWaiting}
              reviewState={sessionAsOf < 0 ? 'none' : sessionAsOf < endsSeen.current ? 'old' : 'fresh'}
              onAcceptFiles={sessionRuns ? undefined : accept}
            />
          )}
          <ReviewPanel
            key={`review:${key}`}
            items={sessionItems}
            reload={reloadReview}
            scope={session}
            running={sessionRuns}
            foldersKey={unavailableKey}
          />
          <ReviewPanel
            key={`legacy:${workspacePath}`}
            items={legacyItems}
            reload={reloadReview}
            scope={LEGACY_SCOPE}
            foldersKey={unavailableKey}
          />
          <Composer
            composer={composer}
            preparing={preparing}
            pct={pct}
            disconnected={disconnected}
            running={running}
            stopping={stopping}
            queue={queue}
            meter={<ContextMeter key={key} items={shownItems} />}
            saidElsewhere={sidebarShown && !workspaceGone ? status.sessions_problem : null}
          />
        </div>
      </main>
      {drawer === 'projects' && (
        <ProjectsDrawer
          status={status}
          onChange={props.setStatus}
          onClose={closeDrawer}
          onSettings={() => setSettingsOpen(true)}
        />
      )}
      {drawer === 'tasks' && (
        <TasksDrawer
          status={status}
          sessions={sessions}
          onOpen={openSession}
          onClose={closeDrawer}
          onRefresh={refreshStatus}
        />
      )}
      {settingsOpen && (
        <SettingsModal
          status={status}
          onClose={closeSettings}
          onSaved={props.setStatus}
          onOpenMemory={setMemoryScope}
        />
      )}
      {memoryScope !== null && <MemoryDialog scope={memoryScope} onClose={closeMemory} onChanged={memoryChanged} />}
      {folderOpener.dialog}
    </div>
  );
  // Every path the main screen shows names a connected folder by its name, not by its id.
  return <ProjectNamesContext.Provider value={folderNames}>{screen}</ProjectNamesContext.Provider>;
}
