// The assistant's tools, the attachments and the produced files name a connected folder by its
// internal id ("@projects/<id>/…"), which means nothing to a user. Wherever the page shows such a
// path (chips, tooltips, the viewer, file cards, tool cards, notes and errors) it shows the
// folder's own name in its place; what the model gets, what commands are given and what the
// back-end stores keep the id.

import { createContext, useCallback, useContext } from 'react';
import { lastComponent } from '../text';

/** Connected folder id → the folder's name as the page shows it. */
export type ProjectNames = ReadonlyMap<string, string>;

const NO_NAMES: ProjectNames = new Map();

export const ProjectNamesContext = createContext<ProjectNames>(NO_NAMES);

export function useProjectNames(): ProjectNames {
  return useContext(ProjectNamesContext);
}

/** The names from the configuration's connected folders (id → path). */
export function projectNames(paths: ReadonlyMap<string, string>): ProjectNames {
  const names = new Map<string, string>();
  for (const [id, path] of paths) {
    const name = lastComponent(path);
    if (name !== '') names.set(id, name);
  }
  return names;
}

const PROJECT_PATH = /@projects\/([A-Za-z0-9_-]+)(?![A-Za-z0-9_-])/g;

/** `text` with every "@projects/<id>" of a known folder shown as that folder's name. */
export function showProjectPaths(text: string, names: ProjectNames): string {
  if (names.size === 0 || !text.includes('@projects/')) return text;
  return text.replace(PROJECT_PATH, (whole, id: string) => names.get(id) ?? whole);
}

/** A path, or a text that holds paths, as the page shows it to the user (see `showProjectPaths`). */
export type ShownPath = (text: string) => string;

/** The one way the page turns the paths it shows into the user's words. */
export function useShownPath(): ShownPath {
  const names = useProjectNames();
  return useCallback((text: string) => showProjectPaths(text, names), [names]);
}
