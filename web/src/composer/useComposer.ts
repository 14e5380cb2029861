// The composer's state and run operations. They live with the main screen (it also writes into
// the error line and hands the continue and follow-up operations to the feed), so the hook is
// called there and its result is passed to the Composer view.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { appWindow, errorText } from '../bridge';
import type { Mode } from '../labels';
import type { QueueItem } from '../status';
import {
  continuePrompt,
  draftOf,
  draftsForWorkspace,
  EMPTY_DRAFT,
  pastedFileName,
  readImportAnswer,
  updateDraft,
  withAttachments,
  withGivenBack,
  withoutAttachment,
  withWidgetText,
  type DraftStore,
  type SessionDraft,
} from './drafts';
import { droppedFiles, DROPPED_FOLDER, inProgramWindow } from './droppedFiles';
import { usePasteProgress } from './pasteProgress';
import { importPasted } from './pastedBytes';
import { usePathPicker } from '../settings/usePathPicker';
import { WORKSPACE_GONE_TITLE } from '../main-screen/WorkspaceGone';
import { NO_WORKSPACE } from '../workspaceRefused';

export const DISCONNECTED_REFUSAL = 'Папка этой сессии отключена. Подключите её снова или выберите другой проект.';
export const PREPARING_REFUSAL = 'Kestrune ещё не готов: дождитесь распаковки Python.';

export interface ComposerInputs {
  session: string;
  workspace: string | null;
  preparing: boolean;
  disconnected: boolean;
  /** The chosen workspace folder is gone (the main screen says so in place of the feed). */
  workspaceGone: boolean;
  /** The configuration's mode when the main screen started. */
  initialMode: string;
  refreshStatus: () => Promise<void>;
}

/** Where the current draft's text came from when the page, not the user, wrote it. */
export interface DraftOrigin {
  workspace: string | null;
  session: string;
  /** The widget's file, as the feed names it. */
  source: string;
}

export interface ComposerState {
  draft: SessionDraft;
  setText: (text: string) => void;
  removeAttachment: (path: string) => void;
  /**
   * Adds to the current session's draft a text that `source` (a widget's file) asked to send,
   * after whatever the user typed (which is never lost), and moves the focus to the send button:
   * the user sees where the text came from and sends it, or not.
   */
  putText: (text: string, source?: string) => void;
  /** The source of the shown draft's text while it is a widget's and not yet sent or cleared. */
  origin: string | null;
  mode: Mode;
  setMode: (mode: Mode) => void;
  error: string;
  setError: (text: string) => void;
  /** Takes `text` off the error line when it is still what the line shows (a refusal since made good). */
  dropError: (text: string) => void;
  dragging: boolean;
  queueOpen: boolean;
  toggleQueue: () => void;
  textArea: React.RefObject<HTMLTextAreaElement | null>;
  /** The button that sends the draft ("Отправить" or "В очередь"). */
  sendButton: React.RefObject<HTMLButtonElement | null>;
  /**
   * Puts a message that a run ended without storing back into that session's draft, after what was
   * typed since; a send of that session still on its way gives it back once it has emptied the draft.
   */
  giveBack: (session: string, text: string, attachments: string[]) => void;
  /** Whether the draft was taken (a run started or the message queued). */
  send: () => Promise<boolean>;
  runContinue: () => Promise<boolean>;
  stop: () => Promise<void>;
  redirect: (id: string) => Promise<void>;
  remove: (id: string) => Promise<void>;
  /**
   * Sends a queued message of an idle session now: it leaves the queue and starts a run with its
   * own text, attachments and mode.
   */
  sendQueued: (item: QueueItem) => Promise<void>;
  attach: () => Promise<void>;
  paste: (files: File[]) => Promise<void>;
  /** The line for pasted files on their way (see pasteProgress), or null. */
  pasting: string | null;
  /** The page's own file browser while the paperclip has it open (only where no window is). */
  picker: React.ReactNode;
}

function initialModeOf(mode: string): Mode {
  return mode === 'plan' || mode === 'auto' || mode === 'agent' ? mode : 'agent';
}

export function useComposer(inputs: ComposerInputs): ComposerState {
  const { session, workspace, preparing, disconnected, workspaceGone, refreshStatus } = inputs;
  const [store, setStore] = useState<DraftStore>({ workspace, drafts: {} });
  const [mode, setMode] = useState<Mode>(() => initialModeOf(inputs.initialMode));
  const [error, setError] = useState('');
  // The back-end's lower-case refusal for a missing workspace says less than the screen that shows
  // while it is gone: the error line names that screen instead, and the refusal goes with it.
  const shownError = workspaceGone && error === NO_WORKSPACE ? WORKSPACE_GONE_TITLE : error;
  useEffect(() => {
    if (!workspaceGone) setError((e) => (e === NO_WORKSPACE ? '' : e));
  }, [workspaceGone]);
  const dropError = useCallback((text: string) => setError((e) => (e === text ? '' : e)), []);
  const [dragging, setDragging] = useState(false);
  const [queueOpen, setQueueOpen] = useState(true);
  const textArea = useRef<HTMLTextAreaElement | null>(null);
  const sendButton = useRef<HTMLButtonElement | null>(null);
  const [origin, setOrigin] = useState<DraftOrigin | null>(null);
  // Counts the texts put in from outside; the send button takes the focus once they are drawn
  // (before that it is still disabled for an empty draft).
  const [putCount, setPutCount] = useState(0);

  // The values of the latest render, for answers that arrive later.
  const now = useRef({ session, workspace, preparing, disconnected, mode, refreshStatus });
  now.current = { session, workspace, preparing, disconnected, mode, refreshStatus };
  const storeRef = useRef(store);
  storeRef.current = store;

  // A change of workspace drops every draft, unless the old folder was gone (draftsForWorkspace).
  // Before the screen is drawn, so that no keystroke or given-back text meets the new workspace's
  // store first (a write there drops the other workspace's drafts).
  const shownBefore = useRef({ workspace, session, gone: workspaceGone });
  useLayoutEffect(() => {
    const before = shownBefore.current;
    shownBefore.current = { workspace, session, gone: workspaceGone };
    if (before.workspace !== workspace) setStore((prev) => draftsForWorkspace(prev, workspace, before, session));
  }, [workspace, session, workspaceGone]);

  const change = useCallback((forSession: string, forWorkspace: string | null, fn: (d: SessionDraft) => SessionDraft) => {
    setStore((prev) => {
      // An answer for a workspace that is no longer the current one is dropped.
      if (forWorkspace !== now.current.workspace) return prev;
      return updateDraft(prev, forWorkspace, forSession, fn);
    });
  }, []);

  const draft = draftOf(store, workspace, session);

  const setText = useCallback(
    (text: string) => change(now.current.session, now.current.workspace, (d) => ({ ...d, text })),
    [change],
  );
  const removeAttachment = useCallback(
    (path: string) => change(now.current.session, now.current.workspace, (d) => withoutAttachment(d, path)),
    [change],
  );
  const putText = useCallback(
    (text: string, source = '') => {
      const { session: into, workspace: ws } = now.current;
      change(into, ws, (d) => ({ ...d, text: withWidgetText(d.text, text) }));
      setOrigin({ workspace: ws, session: into, source });
      setPutCount((n) => n + 1);
    },
    [change],
  );
  useEffect(() => {
    if (putCount > 0) sendButton.current?.focus();
  }, [putCount]);
  const shownOrigin =
    origin !== null && origin.workspace === workspace && origin.session === session && draft.text.trim() !== ''
      ? origin.source
      : null;

  const startRun = useCallback(async (task: string, attachments: string[]): Promise<boolean> => {
    const { disconnected: off, preparing: busy, mode: chosen } = now.current;
    if (off) {
      setError(DISCONNECTED_REFUSAL);
      return false;
    }
    if (busy) {
      setError(PREPARING_REFUSAL);
      return false;
    }
    setError('');
    try {
      await backend.run(task, attachments, chosen);
    } catch (e) {
      setError(errorText(e));
      return false;
    }
    void now.current.refreshStatus();
    return true;
  }, []);

  // Sessions whose draft is on its way: a second Enter before the answer would send the same
  // message twice (the draft is emptied only once the back-end took it).
  const sending = useRef(new Set<string>());
  // Messages given back while their session's send was on its way (a run can end before the answer
  // that started it arrives): they go back once that send has emptied the draft.
  const givenBackDuringSend = useRef(new Map<string, { text: string; attachments: string[] }[]>());

  const giveBack = useCallback(
    (forSession: string, text: string, attachments: string[]) => {
      const ws = now.current.workspace;
      const key = JSON.stringify([ws, forSession]);
      if (sending.current.has(key)) {
        const waiting = givenBackDuringSend.current.get(key) ?? [];
        givenBackDuringSend.current.set(key, [...waiting, { text, attachments }]);
        return;
      }
      change(forSession, ws, (d) => withGivenBack(d, text, attachments));
    },
    [change],
  );

  const send = useCallback(async () => {
    const { session: from, workspace: ws } = now.current;
    const current = draftOf(storeRef.current, ws, from);
    const text = current.text.trim();
    if (text === '') return false;
    const key = JSON.stringify([ws, from]);
    if (sending.current.has(key)) return false;
    sending.current.add(key);
    let sent = false;
    try {
      if (!(await startRun(text, current.attachments))) return false;
      sent = true;
      change(from, ws, () => EMPTY_DRAFT);
      setOrigin((o) => (o !== null && o.workspace === ws && o.session === from ? null : o));
      return true;
    } finally {
      sending.current.delete(key);
      const waiting = givenBackDuringSend.current.get(key) ?? [];
      givenBackDuringSend.current.delete(key);
      // A send that was refused left its text in the draft: giving it back too would write it twice.
      if (sent) for (const message of waiting) change(from, ws, (d) => withGivenBack(d, message.text, message.attachments));
    }
  }, [change, startRun]);

  const runContinue = useCallback(() => startRun(continuePrompt, []), [startRun]);

  const afterCommand = useCallback(async (command: () => Promise<unknown>) => {
    try {
      await command();
      await now.current.refreshStatus();
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  const stop = useCallback(() => afterCommand(() => backend.stop(null)), [afterCommand]);
  const redirect = useCallback((id: string) => afterCommand(() => backend.queueRedirect(id)), [afterCommand]);
  const remove = useCallback((id: string) => afterCommand(() => backend.queueRemove(id)), [afterCommand]);

  // Queued messages on their way to a run of their own, so a second click sends nothing twice.
  const sendingQueued = useRef(new Set<string>());
  const sendQueued = useCallback(
    async (item: QueueItem) => {
      const { disconnected: off, preparing: busy, session: from, workspace: ws, mode: chosen } = now.current;
      if (sendingQueued.current.has(item.id)) return;
      if (off) return setError(DISCONNECTED_REFUSAL);
      if (busy) return setError(PREPARING_REFUSAL);
      sendingQueued.current.add(item.id);
      setError('');
      const text = typeof item.text === 'string' ? item.text : '';
      const attachments = Array.isArray(item.attachments) ? item.attachments.filter((p) => typeof p === 'string') : [];
      const mode = typeof item.mode === 'string' && item.mode !== '' ? item.mode : chosen;
      try {
        // Out of the queue first: a run takes the session's whole queue in at its first step, so
        // a message still queued would reach the agent a second time.
        try {
          await backend.queueRemove(item.id);
        } catch (e) {
          setError(errorText(e));
          return;
        }
        try {
          await backend.run(text, attachments, mode);
        } catch (e) {
          // The message is out of the queue already; it goes back to the draft rather than get lost.
          setError(errorText(e));
          change(from, ws, (d) =>
            withAttachments({ ...d, text: d.text.trim() === '' ? text : `${d.text}\n\n${text}` }, attachments),
          );
        }
      } finally {
        sendingQueued.current.delete(item.id);
        void now.current.refreshStatus();
      }
    },
    [change],
  );

  const importPaths = useCallback(
    async (paths: string[], forSession: string, forWorkspace: string | null) => {
      setError('');
      let answer: unknown;
      try {
        answer = await backend.importFiles(paths);
      } catch (e) {
        if (now.current.workspace === forWorkspace) setError(errorText(e));
        return;
      }
      if (now.current.workspace !== forWorkspace) return;
      const { files, errors } = readImportAnswer(answer);
      change(forSession, forWorkspace, (d) => withAttachments(d, files));
      if (errors.length > 0) setError(errors.join('\n'));
    },
    [change],
  );

  // Without a window the paperclip opens the page's own file browser.
  const { pick, browser: picker } = usePathPicker();
  const attach = useCallback(async () => {
    const { session: forSession, workspace: forWorkspace } = now.current;
    let picked: string | null;
    try {
      picked = await pick('file');
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (typeof picked !== 'string' || picked === '' || now.current.workspace !== forWorkspace) return;
    await importPaths([picked], forSession, forWorkspace);
  }, [importPaths, pick]);

  // Files whose bytes the page holds (a paste, a drop in a browser) go in one by one; a failing
  // file shows its text and the next is still tried.
  const progress = usePasteProgress();
  const track = progress.track;
  const importBlobs = useCallback(
    async (files: File[], nameOf: (file: File) => string) => {
      const { session: forSession, workspace: forWorkspace } = now.current;
      for (const file of files) {
        try {
          const name = nameOf(file);
          const saved = await track({ name, size: file.size }, importPasted(file, name));
          if (typeof saved === 'string') change(forSession, forWorkspace, (d) => withAttachments(d, [saved]));
        } catch (e) {
          setError(errorText(e));
        }
      }
    },
    [change, track],
  );
  // A new paste empties the error line, as an import of paths does: an earlier file's failure
  // beside the new paste's progress would read as the new one's.
  const paste = useCallback(
    (files: File[]) => {
      setError('');
      return importBlobs(files, (file) => pastedFileName(file.name, file.type));
    },
    [importBlobs],
  );

  // The shell reports drops on the main window with the real paths; the page's own drag events
  // (which carry no paths) only draw the drop outline.
  useEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    appWindow
      .onEvent<{ type?: unknown; paths?: unknown }>((event) => {
        if (!alive || event === null || typeof event !== 'object') return;
        switch (event.type) {
          case 'enter':
          case 'over':
            setDragging(true);
            break;
          case 'leave':
            setDragging(false);
            break;
          case 'drop': {
            setDragging(false);
            const paths = Array.isArray(event.paths) ? event.paths.filter((p): p is string => typeof p === 'string') : [];
            if (paths.length > 0) void importPaths(paths, now.current.session, now.current.workspace);
            break;
          }
        }
      })
      .then(
        (unlisten) => {
          if (alive) off = unlisten;
          else unlisten();
        },
        (e: unknown) => {
          if (alive) setError(`Не удалось подключить перетаскивание: ${errorText(e)}`);
        },
      );
    return () => {
      alive = false;
      off?.();
    };
  }, [importPaths]);

  useEffect(() => {
    let depth = 0;
    const hasFiles = (e: DragEvent) => e.dataTransfer?.types?.includes('Files') === true;
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth++;
      setDragging(true);
    };
    const over = (e: DragEvent) => {
      // Accepting the drop keeps the view from navigating to the dropped file.
      if (hasFiles(e)) e.preventDefault();
    };
    const leave = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setDragging(false);
      // The program's window reports the drop's real paths itself; a browser gives only the files.
      if (!inProgramWindow() && e.dataTransfer) {
        const { files, folders } = droppedFiles(e.dataTransfer);
        if (folders.length > 0) setError(folders.map((name) => `${name}: ${DROPPED_FOLDER}`).join('\n'));
        else setError('');
        if (files.length > 0) void importBlobs(files, (file) => file.name || pastedFileName('', file.type));
      }
    };
    window.addEventListener('dragenter', enter);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', enter);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, [importBlobs]);

  const toggleQueue = useCallback(() => setQueueOpen((open) => !open), []);

  return {
    draft,
    setText,
    removeAttachment,
    putText,
    mode,
    setMode,
    error: shownError,
    setError,
    dropError,
    dragging,
    queueOpen,
    toggleQueue,
    textArea,
    sendButton,
    origin: shownOrigin,
    giveBack,
    send,
    runContinue,
    stop,
    redirect,
    remove,
    sendQueued,
    attach,
    paste,
    pasting: progress.line,
    picker,
  };
}
