// The sidebar's edits of sessions: each reloads the list and hands a failure back to the sidebar as
// text; archiving the shown session moves the screen to the next one (or a new one) first.

import { useCallback, type RefObject } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import type { SessionInfo } from '../sessions';
import { archivedNotice, sessionAfterArchive } from './archiveCurrent';

/** What the edits read at the time they run, not when they were made. */
export interface EditsNow {
  session: string;
  sessions: SessionInfo[];
  activeProject: string | null;
  refreshStatus: () => Promise<void>;
  reloadSessionList: () => Promise<unknown> | void;
  openSession: (id: string) => Promise<boolean>;
  newSession: () => Promise<boolean>;
}

export function useSidebarEdits(now: RefObject<EditsNow>) {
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
  const deleteSession = useCallback(
    async (id: string): Promise<string | void> => {
      let notice: string | undefined;
      await sessionEdit(async () => {
        notice = (await backend.sessionDelete(id))?.notice;
      }, true);
      return notice;
    },
    [sessionEdit],
  );
  return { renameSession, pinSession, archiveSession, deleteSession };
}
