// The review lists of the main screen: the current session's scope and the shared legacy scope,
// reloaded together. Overlapping reloads for one feed coalesce into at most one more pass.

import { useCallback, useRef, useState } from 'react';
import { backend } from '../backend';
import { LEGACY_SCOPE } from '../labels';

export interface ReviewLists<T> {
  /** The feed key the lists were loaded for. */
  key: string;
  workspace: string | null;
  session: T[];
  legacy: T[];
  /** What `mark` gave when the load began. */
  asOf: number;
}

function asList<T>(answer: unknown): T[] {
  return Array.isArray(answer) ? (answer as T[]) : [];
}

/**
 * `mark` is read as each load begins and handed back with its lists (`asOf`): the host tells by it
 * whether the lists it shows were asked for before or after something happened.
 */
export function useReviewLists<T>(key: string, session: string, workspace: string | null, mark: () => number = () => 0) {
  const [lists, setLists] = useState<ReviewLists<T>>({ key: '', workspace: null, session: [], legacy: [], asOf: -1 });
  const markRef = useRef(mark);
  markRef.current = mark;
  const current = useRef({ key, session, workspace });
  current.current = { key, session, workspace };
  const run = useRef({ key: '', token: 0, inFlight: false, again: false });

  const reloadReview = useCallback(() => {
    const { key: forKey, session: forSession, workspace: forWorkspace } = current.current;
    const r = run.current;
    if (r.inFlight && r.key === forKey) {
      r.again = true;
      return;
    }
    // A reload still running for another key is superseded by this one.
    const token = ++r.token;
    r.key = forKey;
    r.inFlight = true;
    r.again = false;
    void (async () => {
      for (;;) {
        const asOf = markRef.current();
        const [own, legacy] = await Promise.all([
          backend.review(forSession).then(asList<T>, () => [] as T[]),
          backend.review(LEGACY_SCOPE).then(asList<T>, () => [] as T[]),
        ]);
        if (r.token !== token) return;
        if (current.current.key !== forKey) {
          r.inFlight = false;
          return;
        }
        setLists({ key: forKey, workspace: forWorkspace, session: own, legacy, asOf });
        if (!r.again) {
          r.inFlight = false;
          return;
        }
        r.again = false;
      }
    })();
  }, []);

  return {
    sessionItems: lists.key === key ? lists.session : ([] as T[]),
    /** The session's list was loaded for this key; with what `mark` gave then, or -1. */
    sessionAsOf: lists.key === key ? lists.asOf : -1,
    legacyItems: lists.workspace === workspace && lists.key !== '' ? lists.legacy : ([] as T[]),
    reloadReview,
  };
}
