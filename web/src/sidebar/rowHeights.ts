// The heights of the sessions list's rows: measured for rows that have been drawn, estimated for
// the others, so the windowed list can place every row without drawing it.

import type { SessionEntry } from './sessionEntries';

// Heights assumed for rows not drawn yet, until measured rows give a better average: a row is
// about 50px with a one-line title and 70px with two; a search result shows one line (16px) more.
const ROW_ESTIMATE = 60;
const FOUND_ROW_ESTIMATE = 76;
const RENAME_ESTIMATE = 78;
const DELETE_ESTIMATE = 110;

export type RowKind = 'row' | 'rename' | 'delete';

/**
 * The heights of rows that have been drawn. A row is remembered by its entry, which a list reload
 * renews only for a changed session, and apart for search results, which show one line more.
 */
export class RowHeights {
  private readonly rows = [new WeakMap<SessionEntry, number>(), new WeakMap<SessionEntry, number>()];
  private readonly forms = new Map<string, number>();
  private readonly sum = [0, 0];
  private readonly count = [0, 0];

  /**
   * The height of a row not measured yet: the average of the measured ones; for the first search,
   * the rows measured outside it and a line more, so that its rows rarely move once measured.
   */
  private estimate(searching: boolean): number {
    const m = searching ? 1 : 0;
    if (this.count[m] > 0) return this.sum[m] / this.count[m];
    if (searching && this.count[0] > 0) return this.sum[0] / this.count[0] + (FOUND_ROW_ESTIMATE - ROW_ESTIMATE);
    return searching ? FOUND_ROW_ESTIMATE : ROW_ESTIMATE;
  }

  /** The height of every row of a list, measured or estimated. */
  all(
    rows: readonly SessionEntry[],
    searching: boolean,
    renaming: string | null,
    deleting: string | null,
  ): Float64Array {
    const known = this.rows[searching ? 1 : 0];
    const estimate = this.estimate(searching);
    const out = new Float64Array(rows.length);
    for (let i = 0; i < rows.length; i++) {
      const entry = rows[i];
      if (entry.id === renaming) out[i] = this.forms.get(`rename:${entry.id}`) ?? RENAME_ESTIMATE;
      else if (entry.id === deleting) out[i] = this.forms.get(`delete:${entry.id}`) ?? DELETE_ESTIMATE;
      else out[i] = known.get(entry) ?? estimate;
    }
    return out;
  }

  /** Remembers a drawn row's height. */
  note(entry: SessionEntry, kind: RowKind, searching: boolean, height: number): void {
    if (kind !== 'row') {
      this.forms.set(`${kind}:${entry.id}`, height);
      return;
    }
    const m = searching ? 1 : 0;
    const old = this.rows[m].get(entry);
    if (old === height) return;
    this.sum[m] += height - (old ?? 0);
    if (old === undefined) this.count[m] += 1;
    this.rows[m].set(entry, height);
  }
}
