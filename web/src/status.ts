// The page's picture of the back-end: the last status snapshot, and the screen it calls for.
// Snapshots come from get_status, from "status" events and from the answers of the commands that
// change settings; each one replaces the previous whole, unless it is older (see newerStatus).
// Readers below never assume a field is there: an old or partial snapshot must not break the page.

export interface ProjectFolder {
  id: string;
  path: string;
}

export interface Profile {
  name: string;
  domain: string;
  about: string;
}

export interface Provider {
  base_url: string;
  api_key: string;
  model: string;
  context_windows: Record<string, number> | null;
}

export type PermissionRule = 'allow' | 'ask' | 'deny';

export interface Config {
  workspace: string | null;
  project_folders: ProjectFolder[];
  active_project: string | null;
  onboarding_complete: boolean;
  profile: Profile | null;
  enabled_skills: string[];
  active: string;
  providers: Record<string, Provider>;
  permissions: Record<string, PermissionRule>;
  max_steps: number;
  memory_dir: string;
  mode: string;
  skills_dirs: string[];
  python_path: string;
  ulvo_media: boolean;
  theme: string;
}

export interface PySetup {
  state?: string;
  message?: string;
  pct?: number;
}

export interface PythonInfo {
  path: string | null;
  version: string;
  source: string;
}

export interface UlvoUser {
  name?: string;
  email?: string;
  plan?: string;
  balance_rub?: number;
}

export interface QueueItem {
  id: string;
  text: string;
  attachments: string[];
  mode: string;
  steer: boolean;
}

/** A kept entry in trouble, as the program judged it. */
export interface KeptProblem {
  place: string;
  problem: string;
  clear: string | null;
  command?: string | null;
}

/** What a problem the status says in a text of its own is about (`problem_places`). */
export type ProblemKind =
  | 'sessions_folder'
  | 'session'
  | 'memory'
  | 'user_file'
  | 'global_memory'
  | 'config'
  | 'skills_folder'
  | 'trash'
  | 'inbox'
  | 'skill'
  | 'skills_dir';

/**
 * A problem the program found with one of its kept entries, as fields: the page takes the place, the
 * way out and the command from here, never from the text.
 */
export interface ProblemPlace {
  kind: ProblemKind | string;
  /** The entry, in the program's lossless form. */
  place: string;
  /** The text the status also says it in (sessions_problem, memory.problem…). */
  problem: string;
  /** The address its way out (hidden_clear) takes, sent back exactly; null when there is none. */
  clear: string | null;
  /** The command that mends it, when only a command can; null when none. */
  command: string | null;
}

export interface Status {
  config: Config;
  python: PythonInfo;
  py_setup: PySetup | null;
  /**
   * `problem`: why the workspace's own skills folder was passed over, with its way out. `passed_over`:
   * how many skill files or folders the scan could not take (skills_passed_over names them).
   */
  skills: { loaded: boolean; count: number; problem?: string; passed_over?: number };
  ulvo: { logged_in: boolean; pending: boolean; user: UlvoUser | null };
  memory: {
    global: number;
    workspace: number;
    global_path?: string;
    /**
     * Why a memory file cannot be used (the global memory, the workspace's memory file or the user's
     * profile USER.md of another user's, or a folder in its place), with its place and what to do.
     */
    problem?: string;
  };
  running: boolean;
  running_sessions: string[];
  stopping_sessions: string[];
  queue: QueueItem[];
  version: string;
  session: string;
  session_project: string | null;
  /**
   * The chosen workspace folder cannot serve: it is no longer there (moved, renamed or deleted), or
   * its hidden folder .kestrune cannot be used (see `workspace_problem`).
   */
  workspace_missing?: boolean;
  /**
   * Why a chosen workspace folder that is there cannot serve (its .kestrune is a link, a file, or
   * cannot be opened), in the back-end's words; null when it can, or when the folder is simply gone.
   */
  workspace_problem?: string | null;
  /**
   * Why the configuration file found at start could not be taken (so the program runs on the defaults)
   * and where the old file is kept, in the back-end's words; null when it was taken or was not there.
   */
  config_problem?: string | null;
  /** Why the workspace's sessions folder is not entered (a link, a file in its place), or null. */
  sessions_problem?: string | null;
  /**
   * Kept entries of the workspace in trouble that have no line of their own (the trash, the skills
   * folder), each with its place, the text, and the address its way out takes (null when only the
   * command in the text can mend it).
   */
  kept_problems?: KeptProblem[];
  /** An entry of the current session in trouble (its log, prepared files, title or pin), as its row says it. */
  session_problem?: string | null;
  /**
   * Every problem above that the status says in a text of its own, with its place, way out and command
   * as fields (kind says which text it is). An older back-end leaves it out.
   */
  problem_places?: ProblemPlace[];
  /** Connected folder id to why the agent does not see that folder's AGENTS.md (only those left out). */
  agents_left_out?: Record<string, string>;
  /** Connected folder id to why the agent's tools leave that folder out (it lies in .kestrune). */
  projects_left_out?: Record<string, string>;
  /**
   * Connected folder id to why that folder cannot be worked in now (moved away, renamed, its disk
   * unplugged, closed to the program), with its place and what to do; only such folders are named.
   */
  projects_unavailable?: Record<string, string>;
  /**
   * The workspace holds a folder "@projects" of its own, which the agent's tools leave out (in paths
   * "@projects/…" names the connected folders): what it is and what to do, in the back-end's words; null
   * when there is none.
   */
  workspace_projects_folder?: string | null;
  /**
   * The configured folders as the back-end reads a path back (open_path): in its one name form, so a
   * folder whose path holds a backslash or white space at a name's end opens as itself.
   */
  folders_shown?: { workspace?: string; projects?: Record<string, string> };
  /** The snapshot's number: the back-end numbers them in the order it begins to build them. */
  seq?: number;
}

/** Replaces the page's status with a whole new snapshot. */
export type SetStatus = (status: Status) => void;

function isBlank(text: unknown): boolean {
  return typeof text !== 'string' || text.trim() === '';
}

/** A snapshot worth showing: anything but an object is no status at all. */
export function isStatus(value: unknown): value is Status {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function statusSeq(status: Status | null): number | null {
  const seq = status?.seq;
  return typeof seq === 'number' && Number.isFinite(seq) ? seq : null;
}

/**
 * Whether `next` may replace `current`. An answer and an event may arrive in another order than
 * they were built (a save's answer after the event of the work the save started): one numbered
 * lower than the snapshot shown is older and is dropped. Without numbers the later one wins.
 */
export function newerStatus(next: Status, current: Status | null): boolean {
  const a = statusSeq(next);
  const b = statusSeq(current);
  return a === null || b === null || a >= b;
}

/** Whether two snapshots show the same, whatever their numbers. */
export function sameStatus(a: Status | null, b: Status | null): boolean {
  if (a === null || b === null) return a === b;
  return JSON.stringify({ ...a, seq: undefined }) === JSON.stringify({ ...b, seq: undefined });
}

/** An empty text and null both mean that no workspace was chosen. */
export function hasWorkspace(config: Partial<Config> | null | undefined): boolean {
  return typeof config?.workspace === 'string' && config.workspace !== '';
}

/** Whether the chosen workspace folder is gone: the back-end found no folder at its path. */
/**
 * Why the agent does not see the AGENTS.md of the connected folder `id`, as the back-end words it;
 * empty text when it does (or the file is simply not there yet).
 */
export function agentsLeftOut(status: Status | null | undefined, id: string): string {
  const all = status?.agents_left_out;
  if (all === null || typeof all !== 'object' || Array.isArray(all)) return '';
  const why = Object.prototype.hasOwnProperty.call(all, id) ? all[id] : undefined;
  return typeof why === 'string' ? why : '';
}

/**
 * Why the agent's tools leave the connected folder `id` out (it is the workspace's .kestrune or lies in
 * it), as the back-end words it; empty text when they use it.
 */
export function projectLeftOut(status: Status | null | undefined, id: string): string {
  const all = status?.projects_left_out;
  if (all === null || typeof all !== 'object' || Array.isArray(all)) return '';
  const why = Object.prototype.hasOwnProperty.call(all, id) ? all[id] : undefined;
  return typeof why === 'string' ? why : '';
}

/**
 * Why the connected folder `id` cannot be worked in now (gone from its place, closed), as the back-end
 * words it with the place and what to do; empty text when it is there.
 */
export function projectUnavailable(status: Status | null | undefined, id: string): string {
  const all = status?.projects_unavailable;
  if (all === null || typeof all !== 'object' || Array.isArray(all)) return '';
  const why = Object.prototype.hasOwnProperty.call(all, id) ? all[id] : undefined;
  return typeof why === 'string' ? why : '';
}

/** The ids of the connected folders that cannot be worked in now, with why, in a fixed order. */
export function unavailableProjects(status: Status | null | undefined): [string, string][] {
  const all = status?.projects_unavailable;
  if (all === null || typeof all !== 'object' || Array.isArray(all)) return [];
  return Object.keys(all)
    .sort()
    .map((id): [string, string] => [id, projectUnavailable(status, id)])
    .filter(([, why]) => why !== '');
}

/**
 * The address that names the configured folder `path` to the back-end (open_path): the form the status
 * gives for it, else the path itself.
 */
export function folderAddress(status: Status | null | undefined, path: string): string {
  const shown = status?.folders_shown;
  if (shown === null || typeof shown !== 'object') return path;
  if (path !== '' && path === status?.config?.workspace && typeof shown.workspace === 'string') return shown.workspace;
  for (const folder of status?.config?.project_folders ?? []) {
    const address = shown.projects?.[folder.id];
    if (folder.path === path && typeof address === 'string') return address;
  }
  return path;
}

/**
 * The connected folder `id`'s path in the program's lossless form, which names and addresses are read
 * from: the form the status gives, else the configured path with each backslash written `\\` (a
 * backslash is part of a name on this system, never a separator). Empty when the folder is not known.
 */
export function folderShownPath(status: Status | null | undefined, id: string): string {
  const given = status?.folders_shown?.projects?.[id];
  if (typeof given === 'string' && given !== '') return given;
  const folder = (status?.config?.project_folders ?? []).find((f) => f !== null && typeof f === 'object' && f.id === id);
  return typeof folder?.path === 'string' ? folder.path.replaceAll('\\', '\\\\') : '';
}

/** The workspace's path in the lossless form: the form the status gives, else the path as configured. */
export function workspaceShownPath(status: Status | null | undefined): string {
  const given = status?.folders_shown?.workspace;
  if (typeof given === 'string' && given !== '') return given;
  const path = status?.config?.workspace;
  return typeof path === 'string' ? path.replaceAll('\\', '\\\\') : '';
}

/**
 * The problem of `kind` the status gives as fields, when it gives it for `text` (the text it says it
 * in); null when the status has none (an older back-end, or no such problem).
 */
export function problemPlace(status: Status | null | undefined, kinds: readonly string[], text?: string): ProblemPlace | null {
  const all = status?.problem_places;
  if (!Array.isArray(all)) return null;
  for (const p of all) {
    if (p === null || typeof p !== 'object' || !kinds.includes(p.kind) || typeof p.place !== 'string') continue;
    if (text !== undefined && typeof p.problem === 'string' && p.problem !== text) continue;
    return {
      kind: p.kind,
      place: p.place,
      problem: typeof p.problem === 'string' ? p.problem : '',
      clear: typeof p.clear === 'string' && p.clear !== '' ? p.clear : null,
      command: typeof p.command === 'string' && p.command !== '' ? p.command : null,
    };
  }
  return null;
}

/**
 * The way out of the status's problem of `kinds` that it says in `text`: the address the button takes,
 * null when there is none (only the command can mend it), or undefined when the status gives no places
 * at all (an older back-end, whose text names the place itself).
 */
export function problemWayOut(status: Status | null | undefined, kinds: readonly string[], text: string): string | null | undefined {
  if (!Array.isArray(status?.problem_places)) return undefined;
  return (problemPlace(status, kinds, text) ?? problemPlace(status, kinds))?.clear ?? null;
}

/**
 * Which problems of `problem_places` no screen of their own says: the inbox (every paste and attachment
 * is refused while it is in trouble) and a skills folder the settings name (its skills are left out).
 * The sidebar lists them with the kept entries in trouble, each with its way out and command.
 */
const SIDEBAR_KINDS: readonly string[] = ['inbox', 'skills_dir'];

/** The kept entries in trouble the sidebar says up front: `kept_problems`, then the places above. */
export function sidebarProblems(status: Status | null | undefined): KeptProblem[] {
  const out: KeptProblem[] = Array.isArray(status?.kept_problems) ? [...status.kept_problems] : [];
  const seen = new Set(out.map((k) => k.place));
  for (const p of Array.isArray(status?.problem_places) ? status.problem_places : []) {
    if (p === null || typeof p !== 'object' || !SIDEBAR_KINDS.includes(p.kind)) continue;
    if (typeof p.place !== 'string' || typeof p.problem !== 'string' || p.problem === '' || seen.has(p.place)) continue;
    seen.add(p.place);
    out.push({
      place: p.place,
      problem: p.problem,
      clear: typeof p.clear === 'string' && p.clear !== '' ? p.clear : null,
      command: typeof p.command === 'string' && p.command !== '' ? p.command : null,
    });
  }
  return out;
}

/** Why the current session cannot be used as it is (its log, prepared files, title or pin); "" when it can. */
export function sessionProblem(status: Status | null | undefined): string {
  const problem = status?.session_problem;
  return typeof problem === 'string' ? problem : '';
}

/** What the back-end says of the workspace's own "@projects" folder; empty when there is none. */
export function workspaceProjectsFolder(status: Status | null | undefined): string {
  const said = status?.workspace_projects_folder;
  return typeof said === 'string' ? said : '';
}

export function workspaceMissing(status: Status | null | undefined): boolean {
  return status?.workspace_missing === true && hasWorkspace(status.config);
}

/**
 * Why the chosen workspace cannot serve although the folder is there, in the back-end's words; empty
 * when it can serve or is simply gone.
 */
export function workspaceProblem(status: Status | null | undefined): string {
  const problem = status?.workspace_problem;
  return workspaceMissing(status) && typeof problem === 'string' ? problem : '';
}

/** Why the configuration file found at start was not taken, in the back-end's words; empty when it was. */
export function configProblem(status: Status | null | undefined): string {
  const problem = status?.config_problem;
  return typeof problem === 'string' ? problem : '';
}

/**
 * Whether the status names any problem the user may mend outside the page (a command in a terminal,
 * a drive put back): the settings, the memory, the skills, a kept entry, a session, a problem place.
 */
export function hasProblem(status: Status | null | undefined): boolean {
  if (status === null || status === undefined) return false;
  const said = (v: unknown) => typeof v === 'string' && v !== '';
  return (
    said(status.config_problem) ||
    said(status.memory?.problem) ||
    said(status.skills?.problem) ||
    said(status.sessions_problem) ||
    said(status.session_problem) ||
    (Array.isArray(status.problem_places) && status.problem_places.length > 0) ||
    (Array.isArray(status.kept_problems) && status.kept_problems.length > 0)
  );
}

/**
 * How the back-end says a configuration file that could not be read at all (closed, another user's, no
 * file in its place): nothing is saved over it until it reads, and then its settings are taken.
 */
export const CONFIG_FILE_UNREAD = 'Поверх этого файла она ничего не запишет';

/**
 * Why no change of the settings can be kept (a configuration folder the program cannot write in, such
 * as root's after one run with sudo, or a configuration file it cannot read), "" otherwise: said on the
 * main screen and in the settings. A file that was read and is broken is not this: the first-run screen
 * says it, and the first save sets it aside.
 */
export function configFolderProblem(status: Status | null | undefined): string {
  const problem = configProblem(status);
  return problem.startsWith('Файл настроек «') && !problem.includes(CONFIG_FILE_UNREAD) ? '' : problem;
}

/** The settings of the provider named by `active`, when the configuration has them. */
export function activeProvider(config: Partial<Config> | null | undefined): Partial<Provider> | null {
  const providers = config?.providers;
  const active = config?.active;
  if (!providers || typeof providers !== 'object' || typeof active !== 'string') return null;
  if (!Object.hasOwn(providers, active)) return null;
  const provider = providers[active];
  return provider && typeof provider === 'object' ? provider : null;
}

/** A model id of white space only is no model. */
export function hasActiveModel(config: Partial<Config> | null | undefined): boolean {
  return !isBlank(activeProvider(config)?.model);
}

export type Screen = 'first-run' | 'onboarding' | 'main';

/**
 * The screen a snapshot calls for. Without a workspace or a model for the active provider the
 * agent cannot work, so the first-run wizard comes first; then the skills set-up until it has
 * been finished once (or while the user reopened it from the main screen); then the main screen.
 * A chosen workspace that cannot serve (gone, or its hidden folder unusable) before the set-up was
 * ever finished brings the wizard back too: the set-up could only fail on it, and the main screen,
 * which has its own way to choose the folder again, is not reached yet.
 */
export function chooseScreen(status: Status, skillsSetupOpen: boolean): Screen {
  const config = status.config;
  if (!hasWorkspace(config) || !hasActiveModel(config)) return 'first-run';
  if (workspaceMissing(status) && config?.onboarding_complete !== true) return 'first-run';
  if (config?.onboarding_complete !== true || skillsSetupOpen) return 'onboarding';
  return 'main';
}

/** The configured theme as stored; missing when the snapshot has no configuration. */
export function configuredTheme(status: Status | null): string | undefined {
  const theme = status?.config?.theme;
  return typeof theme === 'string' ? theme : undefined;
}

/** Whether any session has a run (the main screen polls the status while one does). */
export function anySessionRunning(status: Status | null): boolean {
  const running = status?.running_sessions;
  return Array.isArray(running) && running.length > 0;
}

export function pySetupState(status: Status | null): string {
  const state = status?.py_setup?.state;
  return typeof state === 'string' ? state : '';
}
