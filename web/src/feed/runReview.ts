// What became of the files a run left for review, as the end of the run shows it: the review list
// says which files still wait; of the others, the session's log says which were accepted and which
// rejected.

import { endReasonText, type EndItem, type FeedItem, type ReviewOutcome } from './reducer';

/** A reviewed file's state: waiting, accepted, rejected, or no longer waiting for a reason not known here. */
export type FileFate = 'pending' | ReviewOutcome | 'gone';

export interface ReviewView {
  /** The rel of every file of the shown session that still waits for review. */
  pending: ReadonlySet<string>;
  /** Where the runs stand and what became of their copies. */
  runs: RunOrder;
}

export interface RunOrder {
  position: ReadonlyMap<EndItem, number>;
  lastProduced: ReadonlyMap<string, number>;
  /** For each rel, the positions of the ends whose runs produced it, oldest first. */
  producers: ReadonlyMap<string, readonly number[]>;
  /** By an end's position, the outcome of each of its run's copies that was accepted or rejected. */
  outcomes: ReadonlyMap<number, ReadonlyMap<string, ReviewOutcome>>;
}

/**
 * The end items' order, which runs produced each file, and what became of each copy. A decision
 * belongs to the newest copy of the file when it was made: the only one that could still wait.
 */
export function runOrder(items: readonly FeedItem[]): RunOrder {
  const position = new Map<EndItem, number>();
  const lastProduced = new Map<string, number>();
  const producers = new Map<string, number[]>();
  const outcomes = new Map<number, Map<string, ReviewOutcome>>();
  for (const item of items) {
    if (item.type === 'reviewed') {
      for (const rel of item.files) {
        const at = lastProduced.get(rel);
        if (at === undefined) continue;
        let decided = outcomes.get(at);
        if (decided === undefined) outcomes.set(at, (decided = new Map()));
        decided.set(rel, item.outcome);
      }
      continue;
    }
    if (item.type !== 'end') continue;
    const at = position.size;
    position.set(item, at);
    for (const file of item.files) {
      lastProduced.set(file.rel, at);
      const runs = producers.get(file.rel);
      if (runs === undefined) producers.set(file.rel, [at]);
      else if (runs[runs.length - 1] !== at) runs.push(at);
    }
  }
  return { position, lastProduced, producers, outcomes };
}

/** Whether `item`'s run is the last one that wrote `rel`: only its copy can still wait for review. */
export function wroteLast(item: EndItem, rel: string, runs: RunOrder): boolean {
  return (runs.lastProduced.get(rel) ?? -1) <= (runs.position.get(item) ?? -1);
}

/** The newest of `producers` (positions, oldest first) at or before `at`; -1 when none is. */
function copyBefore(producers: readonly number[], at: number): number {
  for (let i = producers.length - 1; i >= 0; i--) if (producers[i] <= at) return producers[i];
  return -1;
}

/**
 * The fate of each file the run left for review. Only the last run that wrote a file can have it
 * waiting. Otherwise the copy the run left (its own, or the one an earlier run wrote and it left
 * alone) keeps the outcome recorded for it, or is no longer waiting.
 */
export function fileFates(item: EndItem, view: ReviewView): Map<string, FileFate> {
  const fates = new Map<string, FileFate>();
  const at = view.runs.position.get(item) ?? -1;
  for (const rel of item.reviewRels) {
    if (wroteLast(item, rel, view.runs) && view.pending.has(rel)) {
      fates.set(rel, 'pending');
      continue;
    }
    const outcome = view.runs.outcomes.get(copyBefore(view.runs.producers.get(rel) ?? [], at))?.get(rel);
    fates.set(rel, outcome ?? 'gone');
  }
  return fates;
}

/**
 * The end line of a run. Without fates (the review list was not loaded since the run ended) it
 * counts the files the run left for review; with them, how many of those still wait, and what
 * became of the others.
 */
export function endLineText(item: EndItem, fates: ReadonlyMap<string, FileFate> | null): string {
  let line = endReasonText(item.reason);
  if (fates === null) {
    if (item.review > 0) line += ` · файлов на приёмке: ${item.review}`;
  } else {
    const count = (fate: FileFate) => [...fates.values()].filter((f) => f === fate).length;
    const pending = count('pending');
    const accepted = count('accepted');
    const rejected = count('rejected');
    const gone = count('gone');
    if (pending > 0) line += ` · файлов на приёмке: ${pending}`;
    if (accepted > 0) line += ` · принято: ${accepted}`;
    if (rejected > 0) line += ` · отклонено: ${rejected}`;
    if (gone > 0) line += ` · уже не на приёмке: ${gone}`;
  }
  if (item.autoAccepted > 0) line += ` · применено автоматически: ${item.autoAccepted}`;
  return line;
}

/** What a produced file's card says about its review, or null while it waits or was never reviewed. */
export function fateLabel(fate: FileFate | undefined): string | null {
  switch (fate) {
    case 'accepted':
      return 'принят';
    case 'rejected':
      return 'отклонён';
    case 'gone':
      return 'уже не на приёмке';
    default:
      return null;
  }
}
