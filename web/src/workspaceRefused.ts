// The back-end refuses a command with this text when the chosen workspace folder is not there (or
// none was chosen). The page's status may not know it yet: the folder can be moved away while the
// page is open, and nothing tells the page until it asks. Every such refusal therefore makes the
// page ask for a fresh status, which then shows the screen for a workspace that is gone.

export const NO_WORKSPACE = 'Рабочая папка Kestrune не выбрана или недоступна';

// A change of the settings refused for the configuration file (it cannot be read, or reads again and
// its settings are being taken): the fresh status shows the settings the program now has.
const CONFIG_FILE = 'Файл настроек «';

const watchers = new Set<() => void>();

/** The bridge reports here the error text of every command the back-end refused. */
export function noteRefusal(text: string): void {
  if (text !== NO_WORKSPACE && !text.startsWith(CONFIG_FILE)) return;
  for (const watcher of [...watchers]) watcher();
}

/** Calls `watcher` whenever a command was refused for want of the workspace; gives the unsubscribe. */
export function onWorkspaceRefused(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => {
    watchers.delete(watcher);
  };
}
