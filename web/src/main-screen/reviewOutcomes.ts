// What became of the files a run left for review: the review list names only the files that still
// wait, so the page remembers which ones it saw accepted or rejected, per feed (workspace and
// session), also across reloads of the page. A file that waits again (a later run wrote it anew)
// counts as waiting whatever is remembered for it.

export type ReviewOutcome = 'accepted' | 'rejected';

const STORAGE_KEY = 'kestrune.reviewOutcomes';
/** How many feeds are remembered; the oldest go first. */
const MAX_FEEDS = 200;

type Stored = Record<string, Record<string, ReviewOutcome>>;

let memory: Stored | null = null;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function load(): Stored {
  if (memory) return memory;
  memory = {};
  try {
    const parsed: unknown = JSON.parse(storage()?.getItem(STORAGE_KEY) ?? '{}');
    if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [key, value] of Object.entries(parsed)) {
        if (value === null || typeof value !== 'object' || Array.isArray(value)) continue;
        const outcomes: Record<string, ReviewOutcome> = {};
        for (const [rel, outcome] of Object.entries(value)) {
          if (outcome === 'accepted' || outcome === 'rejected') outcomes[rel] = outcome;
        }
        memory[key] = outcomes;
      }
    }
  } catch {
    // An unreadable record is as good as none.
  }
  return memory;
}

/** The remembered outcomes of one feed, by rel. */
export function reviewOutcomes(feedKey: string): ReadonlyMap<string, ReviewOutcome> {
  return new Map(Object.entries(load()[feedKey] ?? {}));
}

/** Remembers that `rels` of one feed were accepted or rejected. */
export function recordReviewOutcomes(feedKey: string, rels: readonly string[], outcome: ReviewOutcome): void {
  if (rels.length === 0) return;
  const stored = load();
  const outcomes = { ...(stored[feedKey] ?? {}) };
  for (const rel of rels) outcomes[rel] = outcome;
  // The newest feed goes last, so the oldest are the first dropped.
  delete stored[feedKey];
  stored[feedKey] = outcomes;
  const keys = Object.keys(stored);
  for (const old of keys.slice(0, Math.max(0, keys.length - MAX_FEEDS))) delete stored[old];
  try {
    storage()?.setItem(STORAGE_KEY, JSON.stringify(stored));
  } catch {
    // Full or refused storage: the outcomes hold for as long as the page is open.
  }
}

/** Forgets everything remembered (tests). */
export function resetReviewOutcomes(): void {
  memory = null;
  try {
    storage()?.removeItem(STORAGE_KEY);
  } catch {
    // Nothing to forget.
  }
}
