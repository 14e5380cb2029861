// What the sidebar's row actions are doing: the row in rename and its text, the row asking for
// deletion, one busy flag and error shared by those two forms, and one busy flag, error and
// notice for pin and archive. Every callback of the main screen resolves when the work is done
// and rejects with the error text.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import type { SessionEntry } from './sessionEntries';

export interface SessionEditCallbacks {
  onRename: (id: string, title: string) => Promise<void>;
  onPin: (id: string, pinned: boolean) => Promise<void>;
  /** Resolves with what the user should be told besides (another session was opened), if any. */
  onArchive: (id: string, archived: boolean) => Promise<string | void>;
  /** Resolves with what the user should be told besides (events the delete dropped), if any. */
  onDelete: (id: string) => Promise<string | void>;
}

/** How long a notice of the sidebar stays when nothing else happens, in milliseconds. */
export const NOTICE_MS = 10_000;

export function useSessionEdits(callbacks: { readonly current: SessionEditCallbacks }) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [editBusy, setEditBusy] = useState(false);
  const [editError, setEditError] = useState('');
  const [actionBusy, setActionBusy] = useState(false);
  const [actionError, setActionError] = useState('');
  const [actionNotice, setActionNotice] = useState('');
  // The rename text lives in the form; this copy only restores a form that was mounted anew.
  const editText = useRef('');

  // The refs answer "is it still the same form?" when a callback settles, and keep a second click
  // from starting a second operation before the busy state has rendered.
  const renamingRef = useRef<string | null>(null);
  renamingRef.current = renaming;
  const deletingRef = useRef<string | null>(null);
  deletingRef.current = deleting;
  const editBusyRef = useRef(false);
  const actionBusyRef = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // A notice tells what the last action did: it goes with the next one, or after a while.
  useEffect(() => {
    if (actionNotice === '') return;
    const timer = setTimeout(() => setActionNotice(''), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [actionNotice]);
  const clearNotice = useCallback(() => setActionNotice(''), []);

  const runAction = useCallback(async (work: () => Promise<string | void>) => {
    if (actionBusyRef.current) return;
    actionBusyRef.current = true;
    setActionBusy(true);
    setActionError('');
    setActionNotice('');
    try {
      const notice = await work();
      if (alive.current && typeof notice === 'string') setActionNotice(notice);
    } catch (e) {
      if (alive.current) setActionError(errorText(e));
    } finally {
      actionBusyRef.current = false;
      if (alive.current) setActionBusy(false);
    }
  }, []);

  const pin = useCallback(
    (id: string, pinned: boolean) => void runAction(() => callbacks.current.onPin(id, pinned)),
    [runAction, callbacks],
  );
  const archive = useCallback(
    (id: string, archived: boolean) => void runAction(() => callbacks.current.onArchive(id, archived)),
    [runAction, callbacks],
  );

  const rename = useCallback((entry: SessionEntry) => {
    editText.current = entry.stored;
    setRenaming(entry.id);
    setEditError('');
    setActionNotice('');
  }, []);

  const askDelete = useCallback((id: string) => {
    setDeleting(id);
    setRenaming(null);
    setEditError('');
    setActionNotice('');
  }, []);

  const setEditText = useCallback((text: string) => {
    editText.current = text;
  }, []);
  const leaveRename = useCallback(() => setRenaming(null), []);
  const leaveDelete = useCallback(() => setDeleting(null), []);

  const submitRename = useCallback(
    async (text: string) => {
      const id = renamingRef.current;
      const title = text.trim();
      if (id === null || editBusyRef.current || title === '') return;
      editBusyRef.current = true;
      setEditBusy(true);
      setEditError('');
      try {
        await callbacks.current.onRename(id, title);
        if (alive.current) setRenaming((now) => (now === id ? null : now));
      } catch (e) {
        if (alive.current && renamingRef.current === id) setEditError(errorText(e));
      } finally {
        editBusyRef.current = false;
        if (alive.current) setEditBusy(false);
      }
    },
    [callbacks],
  );

  const confirmDelete = useCallback(async () => {
    const id = deletingRef.current;
    if (id === null || editBusyRef.current) return;
    editBusyRef.current = true;
    setEditBusy(true);
    setEditError('');
    try {
      const notice = await callbacks.current.onDelete(id);
      if (alive.current) setDeleting((now) => (now === id ? null : now));
      if (alive.current && typeof notice === 'string') setActionNotice(notice);
    } catch (e) {
      if (alive.current && deletingRef.current === id) setEditError(errorText(e));
    } finally {
      editBusyRef.current = false;
      if (alive.current) setEditBusy(false);
    }
  }, [callbacks]);

  return {
    renaming,
    deleting,
    editText,
    editBusy,
    editError,
    actionBusy,
    actionError,
    actionNotice,
    clearNotice,
    pin,
    archive,
    rename,
    askDelete,
    setEditText,
    leaveRename,
    leaveDelete,
    submitRename,
    confirmDelete,
  };
}
