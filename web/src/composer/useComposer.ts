// The composer's state and run operations. They live with the main screen (it also writes into
// the error line and hands the continue and follow-up operations to the feed), so the hook is
// called there and its result is passed to the Composer view.

import { useCallback, useEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { appWindow, errorText } from '../bridge';
import type { Mode } from '../labels';
import {
  continuePrompt,
  draftOf,
  EMPTY_DRAFT,
  pastedFileName,
  readImportAnswer,
  updateDraft,
  withAttachments,
  withoutAttachment,
  type DraftStore,
  type SessionDraft,
} from './drafts';

export const DISCONNECTED_REFUSAL = 'Папка этой сессии отключена. Подключите её снова или выберите другой проект.';
export const PREPARING_REFUSAL = 'Кеструн ещё не готов: дождитесь распаковки Python.';

export interface ComposerInputs {
  session: string;
  workspace: string | null;
  preparing: boolean;
  disconnected: boolean;
  /** The configuration's mode when the main screen started. */
  initialMode: string;
  refreshStatus: () => Promise<void>;
}

export interface ComposerState {
  draft: SessionDraft;
  setText: (text: string) => void;
  removeAttachment: (path: string) => void;
  /** Replaces the current session's text (attachments stay) and focuses the text area. */
  putText: (text: string) => void;
  mode: Mode;
  setMode: (mode: Mode) => void;
  error: string;
  setError: (text: string) => void;
  dragging: boolean;
  queueOpen: boolean;
  toggleQueue: () => void;
  textArea: React.RefObject<HTMLTextAreaElement | null>;
  send: () => Promise<void>;
  runContinue: () => Promise<boolean>;
  stop: () => Promise<void>;
  redirect: (id: string) => Promise<void>;
  remove: (id: string) => Promise<void>;
  attach: () => Promise<void>;
  paste: (files: File[]) => Promise<void>;
}

function initialModeOf(mode: string): Mode {
  return mode === 'plan' || mode === 'auto' || mode === 'agent' ? mode : 'agent';
}

export function useComposer(inputs: ComposerInputs): ComposerState {
  const { session, workspace, preparing, disconnected, refreshStatus } = inputs;
  const [store, setStore] = useState<DraftStore>({ workspace, drafts: {} });
  const [mode, setMode] = useState<Mode>(() => initialModeOf(inputs.initialMode));
  const [error, setError] = useState('');
  const [dragging, setDragging] = useState(false);
  const [queueOpen, setQueueOpen] = useState(true);
  const textArea = useRef<HTMLTextAreaElement | null>(null);

  // The values of the latest render, for answers that arrive later.
  const now = useRef({ session, workspace, preparing, disconnected, mode, refreshStatus });
  now.current = { session, workspace, preparing, disconnected, mode, refreshStatus };
  const storeRef = useRef(store);
  storeRef.current = store;

  // A change of workspace drops every draft.
  useEffect(() => {
    setStore((prev) => (prev.workspace === workspace ? prev : { workspace, drafts: {} }));
  }, [workspace]);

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
    (text: string) => {
      change(now.current.session, now.current.workspace, (d) => ({ ...d, text }));
      textArea.current?.focus();
    },
    [change],
  );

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

  const send = useCallback(async () => {
    const { session: from, workspace: ws } = now.current;
    const current = draftOf(storeRef.current, ws, from);
    const text = current.text.trim();
    if (text === '') return;
    const key = JSON.stringify([ws, from]);
    if (sending.current.has(key)) return;
    sending.current.add(key);
    try {
      if (await startRun(text, current.attachments)) change(from, ws, () => EMPTY_DRAFT);
    } finally {
      sending.current.delete(key);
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

  const attach = useCallback(async () => {
    const { session: forSession, workspace: forWorkspace } = now.current;
    let picked: string | null;
    try {
      picked = await backend.pickFile();
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (typeof picked !== 'string' || picked === '' || now.current.workspace !== forWorkspace) return;
    await importPaths([picked], forSession, forWorkspace);
  }, [importPaths]);

  const paste = useCallback(
    async (files: File[]) => {
      const { session: forSession, workspace: forWorkspace } = now.current;
      for (const file of files) {
        try {
          const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
          const saved = await backend.importBytes(pastedFileName(file.name, file.type), bytes);
          if (typeof saved === 'string') change(forSession, forWorkspace, (d) => withAttachments(d, [saved]));
        } catch (e) {
          setError(errorText(e));
        }
      }
    },
    [change],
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
  }, []);

  const toggleQueue = useCallback(() => setQueueOpen((open) => !open), []);

  return {
    draft,
    setText,
    removeAttachment,
    putText,
    mode,
    setMode,
    error,
    setError,
    dragging,
    queueOpen,
    toggleQueue,
    textArea,
    send,
    runContinue,
    stop,
    redirect,
    remove,
    attach,
    paste,
  };
}
