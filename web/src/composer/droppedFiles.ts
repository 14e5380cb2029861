// Files dropped onto the page in a browser. There the drop carries the files' bytes but not their
// paths, so they are attached like pasted files; in the program's own window the window reports the
// real paths, and the page's drop event only ends the drag.

export const DROPPED_FOLDER = 'папку так не приложить — выберите файлы из неё или нажмите на скрепку';

/**
 * True in the program's own window: the window opens the page with "window=native" beside the
 * token in the address fragment, so a drop there (which the window reports with real paths) is
 * never attached a second time. A browser opened on the printed address has no such mark.
 */
export function inProgramWindow(hash: string = typeof location === 'undefined' ? '' : location.hash): boolean {
  return new URLSearchParams(hash.replace(/^#/, '')).get('window') === 'native';
}

/** The dropped files, and the names of dropped folders (which carry no bytes to send). */
export function droppedFiles(transfer: DataTransfer): { files: File[]; folders: string[] } {
  const files: File[] = [];
  const folders: string[] = [];
  const items = transfer.items ? [...transfer.items].filter((item) => item.kind === 'file') : [];
  if (items.length > 0) {
    for (const item of items) {
      const file = item.getAsFile();
      const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
      if (entry?.isDirectory) folders.push(entry.name);
      else if (file) files.push(file);
    }
    return { files, folders };
  }
  return { files: [...(transfer.files ?? [])], folders };
}
