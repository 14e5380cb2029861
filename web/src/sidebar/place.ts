// A row of the windowed sessions list stands at the top the list gives it.

/** Where a drawn row stands: its top in the list, and its place among all shown rows. */
export interface Place {
  top: number;
  /** 1-based. */
  position: number;
  setSize: number;
}

/** The attributes that place a row: assistive technology learns the whole list's size from them. */
export function placed(id: string, { top, position, setSize }: Place) {
  return { 'data-id': id, 'aria-posinset': position, 'aria-setsize': setSize, style: { top } };
}
