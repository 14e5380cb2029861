// The assistant's tools, the attachments and the produced files name a connected folder by its
// internal id ("@projects/<id>/…"), which means nothing to a user. Wherever the page shows such a
// path (chips, tooltips, the viewer, file cards, tool cards, notes and errors) it shows the
// folder's own name in its place; what the model gets, what commands are given and what the
// back-end stores keep the id.

import { createContext, useCallback, useContext } from 'react';
import { lastName } from '../content/addresses';

/**
 * Connected folder id → the folder's name in the program's lossless form (the last "/" part of the
 * path the status gives in `folders_shown`), which the page reads out with readableName like any name.
 */
export type ProjectNames = ReadonlyMap<string, string>;

const NO_NAMES: ProjectNames = new Map();

export const ProjectNamesContext = createContext<ProjectNames>(NO_NAMES);

export function useProjectNames(): ProjectNames {
  return useContext(ProjectNamesContext);
}

/**
 * The names of the connected folders from their paths in the lossless form (id → path). A backslash
 * there is part of a name (`\\`), never a separator: "a\\b" is the folder "a\b", not "b".
 */
export function projectNames(paths: ReadonlyMap<string, string>): ProjectNames {
  const names = new Map<string, string>();
  for (const [id, path] of paths) {
    const name = lastName(path.replace(/\/+$/, ''));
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
