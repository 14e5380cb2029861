// The composer's data: one unsent draft per session, and the fixed texts and names it makes.

export interface SessionDraft {
  text: string;
  /** Workspace-relative paths as the import commands answered them, each once, in order of addition. */
  attachments: string[];
}

export const EMPTY_DRAFT: SessionDraft = Object.freeze({ text: '', attachments: [] }) as SessionDraft;

/** The drafts of one workspace; a change of workspace starts from none. */
export interface DraftStore {
  workspace: string | null;
  drafts: Record<string, SessionDraft>;
}

export function draftOf(store: DraftStore, workspace: string | null, session: string): SessionDraft {
  if (store.workspace !== workspace) return EMPTY_DRAFT;
  return Object.hasOwn(store.drafts, session) ? store.drafts[session] : EMPTY_DRAFT;
}

/** The store with one session's draft changed; drafts of another workspace are dropped first. */
export function updateDraft(
  store: DraftStore,
  workspace: string | null,
  session: string,
  change: (draft: SessionDraft) => SessionDraft,
): DraftStore {
  const drafts = store.workspace === workspace ? store.drafts : {};
  const current = Object.hasOwn(drafts, session) ? drafts[session] : EMPTY_DRAFT;
  return { workspace, drafts: { ...drafts, [session]: change(current) } };
}

/**
 * The drafts once the workspace became `workspace`. A change drops them all, except when the old
 * folder was gone: the user chose the folder again (the same one moved, or another) and what was
 * typed meanwhile must still be there. Its sessions keep their drafts (a moved folder keeps its
 * session ids), and the draft of the session that was shown goes to the one shown now when that
 * one has none of its own.
 */
export function draftsForWorkspace(
  store: DraftStore,
  workspace: string | null,
  before: { workspace: string | null; session: string; gone: boolean },
  session: string,
): DraftStore {
  if (store.workspace === workspace) return store;
  if (!before.gone || store.workspace !== before.workspace) return { workspace, drafts: {} };
  const drafts = { ...store.drafts };
  const shown = Object.hasOwn(drafts, before.session) ? drafts[before.session] : EMPTY_DRAFT;
  const own = Object.hasOwn(drafts, session) ? drafts[session] : EMPTY_DRAFT;
  if (session !== before.session && isEmptyDraft(own) && !isEmptyDraft(shown)) {
    drafts[session] = shown;
    delete drafts[before.session];
  }
  return { workspace, drafts };
}

function isEmptyDraft(draft: SessionDraft): boolean {
  return draft.text.trim() === '' && draft.attachments.length === 0;
}

/**
 * A message that the agent never received given back to its draft: after whatever was typed since
 * (which is never replaced), with its attachments.
 */
export function withGivenBack(draft: SessionDraft, text: string, attachments: readonly string[]): SessionDraft {
  return withAttachments({ ...draft, text: withWidgetText(draft.text, text) }, attachments);
}

/** Adds paths to a draft's attachments, each at most once. */
export function withAttachments(draft: SessionDraft, paths: readonly string[]): SessionDraft {
  const attachments = [...draft.attachments];
  for (const path of paths) {
    if (typeof path === 'string' && path !== '' && !attachments.includes(path)) attachments.push(path);
  }
  return attachments.length === draft.attachments.length ? draft : { ...draft, attachments };
}

export function withoutAttachment(draft: SessionDraft, path: string): SessionDraft {
  return { ...draft, attachments: draft.attachments.filter((p) => p !== path) };
}

/**
 * The draft's text with a widget's text added: the user's own typing is never replaced, the
 * widget's text goes after it on a paragraph of its own. A widget that sends the same text again
 * while it still ends the draft adds nothing.
 */
export function withWidgetText(typed: string, text: string): string {
  if (typed.trim() === '') return text;
  const kept = typed.trimEnd();
  if (kept.endsWith(text)) return typed;
  return `${kept}\n\n${text}`;
}

export const continuePrompt =
  'Продолжай с того места, где остановился. Не начинай заново: что уже сделано — видно в истории и в песочнице (list). Доделай оставшееся и подведи итог.';

const imageExtensions: Record<string, string> = {
  'image/jpeg': 'jpg',
  'image/webp': 'webp',
  'image/gif': 'gif',
};

const two = (n: number) => String(n).padStart(2, '0');

/** The name a pasted image without a name of its own gets, from the local date and time. */
export function pastedImageName(mime: string, now: Date = new Date()): string {
  const ext = Object.hasOwn(imageExtensions, mime) ? imageExtensions[mime] : 'png';
  const date = `${String(now.getFullYear()).padStart(4, '0')}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  const time = `${two(now.getHours())}-${two(now.getMinutes())}-${two(now.getSeconds())}`;
  return `скриншот ${date} ${time}.${ext}`;
}

/** A pasted file keeps its own name unless it has none or the browser's generic "image.png". */
export function pastedFileName(name: string, mime: string, now: Date = new Date()): string {
  return name === '' || name === 'image.png' ? pastedImageName(mime, now) : name;
}

/** The answer of import_files as the composer reads it; anything missing counts as empty. */
export function readImportAnswer(answer: unknown): { files: string[]; errors: string[] } {
  const value = (answer ?? {}) as { files?: unknown; errors?: unknown };
  const texts = (list: unknown) => (Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : []);
  return { files: texts(value.files), errors: texts(value.errors) };
}
