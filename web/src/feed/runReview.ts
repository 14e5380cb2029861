// What became of the files a run left for review, as the end of the run shows it: the review list
// says which files still wait; of the others, the outcomes the page remembers say which were
// accepted and which rejected.

import type { ReviewOutcome } from '../main-screen/reviewOutcomes';
import { endReasonText, type EndItem, type FeedItem } from './reducer';

/** A reviewed file's state: waiting, accepted, rejected, or no longer waiting for a reason not known here. */
export type FileFate = 'pending' | ReviewOutcome | 'gone';

export interface ReviewView {
  /** The rel of every file of the shown session that still waits for review. */
  pending: ReadonlySet<string>;
  /** Remembered outcomes, by `outcomeKey` (records kept before copies were told apart: by rel). */
  outcomes: ReadonlyMap<string, ReviewOutcome>;
  /** Where the runs stand: each end item's position, and for each rel the last end that produced it. */
  runs: RunOrder;
}

export interface RunOrder {
  position: ReadonlyMap<EndItem, number>;
  lastProduced: ReadonlyMap<string, number>;
  /** For each rel, the positions of the ends whose runs produced it, oldest first. */
  producers: ReadonlyMap<string, readonly number[]>;
}

/** The end items' order, and which runs produced each file. */
export function runOrder(items: readonly FeedItem[]): RunOrder {
  const position = new Map<EndItem, number>();
  const lastProduced = new Map<string, number>();
  const producers = new Map<string, number[]>();
  for (const item of items) {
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
  return { position, lastProduced, producers };
}

/**
 * The key an outcome is remembered under: the file and which of its copies in the feed (the first
 * run that wrote it, the second, ...) was decided, so that a later copy's outcome leaves an earlier
 * one's alone.
 */
export function outcomeKey(rel: string, copy: number): string {
  return `${copy}:${rel}`;
}

/** The key of the newest copy of `rel` in the feed: the one the review list can still hold. */
export function newestOutcomeKey(rel: string, runs: RunOrder): string {
  const producers = runs.producers.get(rel);
  return producers === undefined ? rel : outcomeKey(rel, producers.length - 1);
}

/** Whether `item`'s run is the last one that wrote `rel`: only its copy can still wait for review. */
export function wroteLast(item: EndItem, rel: string, runs: RunOrder): boolean {
  return (runs.lastProduced.get(rel) ?? -1) <= (runs.position.get(item) ?? -1);
}

/**
 * The fate of each file the run left for review. Only the last run that wrote a file can have it
 * waiting; an earlier copy keeps the outcome remembered for it, or is no longer waiting.
 */
export function fileFates(item: EndItem, view: ReviewView): Map<string, FileFate> {
  const fates = new Map<string, FileFate>();
  const at = view.runs.position.get(item) ?? -1;
  for (const rel of item.reviewRels) {
    const latest = wroteLast(item, rel, view.runs);
    if (latest && view.pending.has(rel)) {
      fates.set(rel, 'pending');
      continue;
    }
    const copy = (view.runs.producers.get(rel) ?? []).indexOf(at);
    const remembered =
      (copy >= 0 ? view.outcomes.get(outcomeKey(rel, copy)) : undefined) ?? (latest ? view.outcomes.get(rel) : undefined);
    fates.set(rel, remembered ?? 'gone');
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
