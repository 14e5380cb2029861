// One operation per back-end command, with the argument names the back-end reads. Each resolves
// with the command's answer or rejects with its error text, unchanged.

import { invoke, invokeBytes, type InvokeOptions } from './bridge';
import type { Config, Profile, Status } from './status';

export type ReviewScope = string | null;

/** The arguments of the file commands; `listed` only when set, so other calls stay as they were. */
function fileArgs(rel: string, scope: ReviewScope, listed?: boolean) {
  return listed ? { rel, scope, listed: true } : { rel, scope };
}
export type PermissionAnswer = 'once' | 'always' | 'reject';

export const backend = {
  status: () => invoke<Status>('get_status'),
  saveConfig: (config: Config) => invoke<Status>('save_config', { config }),
  pickFolder: () => invoke<string | null>('pick_folder'),
  pickFile: () => invoke<string | null>('pick_file'),
  /** One folder's children for the page's own browser, where no native picker can be shown. */
  browseFolder: (path: string | null, files: boolean, hidden: boolean) =>
    invoke<unknown>('browse_folder', { path, files, hidden }),
  /** Makes the folder `name` inside `path` for that browser; answers the new folder's path. */
  makeFolder: (path: string, name: string) => invoke<string>('make_folder', { path, name }),
  /** Which folders of a typed path are missing: the deepest one there and the names below it. */
  missingFolders: (path: string) => invoke<unknown>('missing_folders', { path }),
  /** Why a folder picked as the workspace cannot serve (as the save would refuse it); null when it can. */
  workspaceCheck: (path: string) => invoke<string | null>('workspace_check', { path }),
  /** Makes every missing folder of a typed path; answers the path made. */
  makeFolders: (path: string) => invoke<string>('make_folders', { path }),
  listModels: (kind: string, provider: unknown) => invoke('list_models', { kind, provider }),

  run: (task: string, attachments: string[], mode: string) => invoke('agent_run', { task, attachments, mode }),
  stop: (session?: string | null) => invoke('agent_stop', { session: session ?? null }),
  answer: (session: string, id: string, answer: PermissionAnswer) => invoke('agent_answer', { session, id, answer }),
  queueRedirect: (id: string) => invoke('queue_redirect', { id }),
  queueRemove: (id: string) => invoke('queue_remove', { id }),

  sessionNew: () => invoke<string>('session_new'),
  sessionLog: (id: string, options?: InvokeOptions) => invoke('session_log', { id }, options),
  sessionList: () => invoke('session_list'),
  sessionOpen: (id: string) => invoke<string>('session_open', { id }),
  sessionRename: (id: string, title: string) => invoke('session_rename', { id, title }),
  sessionPin: (id: string, pinned: boolean) => invoke('session_pin', { id, pinned }),
  sessionArchive: (id: string, archived: boolean) => invoke('session_archive', { id, archived }),
  /** `notice`: what the delete dropped besides (events that were waiting for room on a full disk). */
  sessionDelete: (id: string) => invoke<Status & { notice?: string }>('session_delete', { id }),
  projectSelect: (project: string | null) => invoke<Status>('project_select', { project }),

  onboardingCatalog: () => invoke('onboarding_catalog'),
  onboardingChat: (profile: Profile, message: string, history: unknown[]) =>
    invoke('onboarding_chat', { profile, message, history }),
  onboardingFinish: (profile: Profile, selected: string[]) => invoke<Status>('onboarding_finish', { profile, selected }),

  memoryRead: (scope: string) => invoke('memory_read', { scope }),
  memorySave: (scope: string, text: string, revision: string) => invoke('memory_save', { scope, text, revision }),
  memorySetAside: (scope: string) => invoke<string>('memory_set_aside', { scope }),

  review: (scope: ReviewScope) => invoke('review_list', { scope }),
  accept: (items: string[], scope: ReviewScope) => invoke('review_accept', { items, scope }),
  reject: (items: string[], scope: ReviewScope) => invoke('review_reject', { items, scope }),
  importFiles: (paths: string[]) => invoke('import_files', { paths }),
  /** Sends the file's bytes as they are, as the request's own body. */
  importBytes: (name: string, bytes: Blob) => invokeBytes('import_bytes', { name }, bytes),
  /** Names a file of `size` bytes and sends none of them: the back-end's answer for one over its limit. */
  importBytesOfSize: (name: string, size: number) => invoke('import_bytes', { name, data: '', size }),
  /** Offered for completeness; no screen lists skills this way. */
  skills: () => invoke('skills_list'),
  /** What the skill scan passed over, each with why; with `rescan`, after a new scan. */
  skillsPassedOver: (rescan?: boolean) => invoke<unknown>('skills_passed_over', rescan ? { rescan: true } : {}),

  open: (path: string) => invoke('open_path', { path }),
  /**
   * A file named by `rel` in the scope's sandbox first, then in the user's folder. With `listed`,
   * `rel` is an entry's address as the review lists it (a backslash part of a name, never a separator).
   */
  openFile: (rel: string, scope: ReviewScope, listed?: boolean) => invoke('file_open', fileArgs(rel, scope, listed)),
  fileAbs: (rel: string, scope: ReviewScope, listed?: boolean) => invoke<string>('file_abs', fileArgs(rel, scope, listed)),
  fileText: (rel: string, scope: ReviewScope, listed?: boolean) => invoke('file_text', fileArgs(rel, scope, listed)),
  fileBrowser: (rel: string, scope: ReviewScope, listed?: boolean) => invoke('file_browser', fileArgs(rel, scope, listed)),
  fileReveal: (rel: string, scope: ReviewScope, listed?: boolean) => invoke('file_reveal', fileArgs(rel, scope, listed)),
  openExternal: (url: string) => invoke('open_external', { url }),

  ulvoLogin: () => invoke('ulvo_login'),
  ulvoReopen: () => invoke('ulvo_login_reopen'),
  ulvoCancel: () => invoke('ulvo_login_cancel'),
  ulvoPoke: () => invoke('ulvo_login_poke'),
  ulvoLogout: () => invoke<Status>('ulvo_logout'),
  ulvoCabinet: () => invoke('ulvo_cabinet'),

  /** Moves the entry a hidden-folder refusal named into the workspace's trash; answers what was done. */
  hiddenClear: (path: string) => invoke<string>('hidden_entry_clear', { path }),

  updateCheck: () => invoke('update_check'),
  updateInstall: () => invoke('update_install'),
};

export type Backend = typeof backend;
