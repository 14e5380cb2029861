// Watches a scrolling box for late growth: its own size and the size of every child it holds,
// children added later included. Without ResizeObserver (the unit tests' document) it watches
// nothing.

/** Calls `changed` whenever `box` or one of its children changes size; gives the function that stops watching. */
export function observeSizes(box: Element, changed: () => void): () => void {
  if (typeof ResizeObserver === 'undefined') return () => {};
  const resize = new ResizeObserver(changed);
  resize.observe(box);
  for (const child of box.children) resize.observe(child);
  let added: MutationObserver | null = null;
  if (typeof MutationObserver !== 'undefined') {
    added = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) if (node instanceof Element) resize.observe(node);
        for (const node of record.removedNodes) if (node instanceof Element) resize.unobserve(node);
      }
    });
    added.observe(box, { childList: true });
  }
  return () => {
    resize.disconnect();
    added?.disconnect();
  };
}
