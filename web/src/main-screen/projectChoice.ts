// The project choice as the main screen's header and sidebar say it: the active connected folder by
// its name, the folders of the choice that cannot be worked in now, and the model in use. A folder's
// name is the last part of the path the status gives in its lossless form (folders_shown), never the
// configured path cut at a backslash: "a\b" is one folder "a\b", and "proj " is not "proj".

import { lastName } from '../content/addresses';
import { providerLabels } from '../labels';
import { folderShownPath, unavailableProjects, type ProjectFolder, type Status } from '../status';

function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function projectFolders(status: Status): ProjectFolder[] {
  const folders = status.config?.project_folders;
  return Array.isArray(folders) ? folders.filter((f) => f !== null && typeof f === 'object') : [];
}

/** Connected folder id → its path in the lossless form, for every folder with an id. */
export function projectShownPaths(status: Status): [string, string][] {
  return projectFolders(status)
    .filter((f) => typeof f.id === 'string')
    .map((f) => [f.id, folderShownPath(status, f.id)]);
}

/** A connected folder's name in the lossless form (readableName reads it out). */
export function folderName(status: Status, id: string): string {
  return lastName(folderShownPath(status, id).replace(/\/+$/, ''));
}

/** The active project's folder name in the lossless form, or null when all projects are chosen. */
export function activeProjectName(status: Status): string | null {
  const active = status.config?.active_project;
  const folder = projectFolders(status).find((f) => typeof active === 'string' && f.id === active);
  return folder ? folderName(status, folder.id) : null;
}

/** A connected folder of the project choice that cannot be worked in now. */
export interface FolderTrouble {
  /** The folder's name in the lossless form, as the panels show it. */
  name: string;
  /** Its path in the lossless form. */
  path: string;
  /** Why, in the back-end's words, with the place and what to do. */
  why: string;
}

/**
 * The folders of the project choice that cannot be worked in now: the active project's folder, or
 * with all projects chosen every connected one; none when all are there.
 */
export function projectTrouble(status: Status): FolderTrouble[] {
  const active = status.config?.active_project;
  const gone = new Map(unavailableProjects(status));
  return projectFolders(status)
    .filter((f) => gone.has(f.id) && (typeof active !== 'string' || f.id === active))
    .map((f) => ({ name: folderName(status, f.id), path: folderShownPath(status, f.id), why: gone.get(f.id) ?? '' }));
}

/** The header's word for `projectTrouble`, after the project's name. */
export function projectTroubleLabel(status: Status, trouble: readonly FolderTrouble[]): string {
  if (trouble.length === 0) return '';
  if (typeof status.config?.active_project === 'string') return ' — папка недоступна';
  return trouble.length === 1 ? ' · одна папка недоступна' : ` · недоступно папок: ${trouble.length}`;
}

export function modelLabel(status: Status): string {
  const active = str(status.config?.active);
  const label = Object.hasOwn(providerLabels, active) ? providerLabels[active as keyof typeof providerLabels] : active;
  const providers = status.config?.providers;
  const provider = providers && typeof providers === 'object' && Object.hasOwn(providers, active) ? providers[active] : null;
  return `${label} · ${str(provider?.model)}`;
}

/** The shown session belongs to a project that is no longer connected. */
export function isDisconnected(status: Status): boolean {
  const project = status.session_project;
  if (typeof project !== 'string') return false;
  return !projectFolders(status).some((f) => f.id === project);
}
