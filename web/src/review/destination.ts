// Where a prepared file goes, said the way the user knows the place: a connected folder by its
// own name, the workspace as "Рабочая папка", then the folders inside it. A prepared path names a
// connected folder only by its internal id ("@projects/<id>/…"), which means nothing to a user;
// the folder's name is read off the item's absolute destination instead. Every part is shown as the
// program wrote it (its shown form), so two names that differ only by white space at their ends or
// by their Unicode form never look alike.

import { lastName } from '../content/addresses';
import type { ShownPath } from '../feed/projectNames';

export const WORKSPACE_PLACE = 'Рабочая папка';
export const DISCONNECTED_PLACE = 'Проект отключён';

export interface Destination {
  /** The folder the user knows: a connected folder's name, or the workspace. */
  place: string;
  /** The folders inside that place, "/" separated; empty for a file at its top. */
  inside: string;
  /** The file's own name. */
  name: string;
}

const PROJECT_PREFIX = '@projects/';

function splitName(path: string): { inside: string; name: string } {
  const cut = path.lastIndexOf('/');
  if (cut < 0) return { inside: '', name: path };
  const name = path.slice(cut + 1);
  return { inside: path.slice(0, cut), name: name === '' ? path : name };
}

/**
 * The destination of a review item from its `rel` and `target`. A file for a connected folder
 * whose destination does not end in the path inside that folder was not resolved to the folder
 * (the folder is no longer connected): its place says so.
 */
export function reviewDestination(rel: string, target: string): Destination {
  if (rel.startsWith(PROJECT_PREFIX)) {
    const rest = rel.slice(PROJECT_PREFIX.length);
    const slash = rest.indexOf('/');
    if (slash > 0) {
      const within = rest.slice(slash + 1);
      // Both are in the program's shown form, where "/" is the only separator: compared as given.
      const endsWith = (tail: string) => target.endsWith(`/${tail}`);
      const root = endsWith(within) ? target.slice(0, -(within.length + 1)) : '';
      // A fallback destination lies in the workspace under "@projects/<id>": not the folder's own.
      const resolved = root !== '' && !endsWith(rel);
      return { place: resolved ? lastName(root) : DISCONNECTED_PLACE, ...splitName(within) };
    }
  }
  return { place: WORKSPACE_PLACE, ...splitName(rel) };
}


/**
 * Where a file goes as the drawer and the feed's cards both say it: `reviewDestination`, and without a
 * known destination a connected folder named by the name the page knows for it (`shown`, the project
 * names), never by its id.
 */
export function fileDestination(rel: string, target: string | undefined, shown: ShownPath): Destination {
  const where = reviewDestination(rel, target ?? '');
  if ((target ?? '') !== '' || !rel.startsWith(PROJECT_PREFIX)) return where;
  const id = rel.slice(PROJECT_PREFIX.length).split('/')[0];
  const name = shown(`${PROJECT_PREFIX}${id}`);
  return name === `${PROJECT_PREFIX}${id}` ? where : { ...where, place: name };
}
