// Reading and changing the provider settings of a configuration draft. A stored configuration
// may lack a provider, a field of one, or the context-window map; every reader here fills the
// gaps with empty values and every writer changes only what it was asked to.

import type { Config, Provider, Status } from '../status';

export interface ModelEntry {
  id: string;
  /** Tokens, as the provider reports them; null when it does not say. */
  context_window: number | null;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The stored entry of a provider kind, when the draft has one. */
function storedProvider(draft: Partial<Config> | null | undefined, kind: string): Partial<Provider> | null {
  const providers = draft?.providers;
  if (!providers || typeof providers !== 'object' || !Object.hasOwn(providers, kind)) return null;
  const provider = providers[kind];
  return provider && typeof provider === 'object' ? provider : null;
}

/** The kind's provider with every field present: empty texts and no windows when missing. */
export function providerOf(draft: Partial<Config> | null | undefined, kind: string): Provider {
  const stored = storedProvider(draft, kind);
  const windows = stored?.context_windows;
  return {
    ...stored,
    base_url: text(stored?.base_url),
    api_key: text(stored?.api_key),
    model: text(stored?.model),
    context_windows: windows && typeof windows === 'object' && !Array.isArray(windows) ? windows : null,
  };
}

/** The provider record to send to the back-end: the stored one as it is, or an empty one. */
export function providerRecord(draft: Partial<Config> | null | undefined, kind: string): Provider {
  const stored = storedProvider(draft, kind);
  return stored ? (stored as Provider) : { base_url: '', api_key: '', model: '', context_windows: null };
}

/** The draft with the kind's provider replaced by one with `changes` merged in; nothing else changes. */
export function withProvider(draft: Config, kind: string, changes: Partial<Provider>): Config {
  // Fields the stored entry lacks are filled in, so that the saved record is always whole.
  const base = { base_url: '', api_key: '', model: '', context_windows: null, ...storedProvider(draft, kind) };
  const providers = draft.providers && typeof draft.providers === 'object' ? draft.providers : {};
  return { ...draft, providers: { ...providers, [kind]: { ...base, ...changes } as Provider } };
}

/**
 * The draft with the context window of one model set (a number) or removed (null). The other
 * models' windows stay; a missing map is created for a new entry.
 */
export function withContextWindow(draft: Config, kind: string, model: string, tokens: number | null): Config {
  const windows = providerOf(draft, kind).context_windows;
  if (tokens === null) {
    if (!windows || !Object.hasOwn(windows, model)) return draft;
    const rest = { ...windows };
    delete rest[model];
    return withProvider(draft, kind, { context_windows: rest });
  }
  return withProvider(draft, kind, { context_windows: { ...windows, [model]: tokens } });
}

/** A model id of blanks is no model. */
export function modelIdOf(provider: Provider): string {
  return provider.model.trim();
}

/** Signed in to the platform counts only on the platform's own tab. */
export function isSignedIn(kind: string, status: Status | null | undefined): boolean {
  return kind === 'ulvo' && status?.ulvo?.logged_in === true;
}

/** What a fetched model list belongs to: a list fetched under another key is not shown. */
export function modelListKey(kind: string, provider: Provider, signedIn: boolean): string {
  return JSON.stringify([kind, provider.base_url, provider.api_key, signedIn]);
}

/** The list needs an address, and on the platform's tab a sign-in or a key. */
export function canLoadModels(kind: string, provider: Provider, signedIn: boolean): boolean {
  if (provider.base_url === '') return false;
  return kind !== 'ulvo' || signedIn || provider.api_key !== '';
}

/** The usable entries of a list_models answer, in the order received. */
export function modelEntries(answer: unknown): ModelEntry[] {
  if (!Array.isArray(answer)) return [];
  const entries: ModelEntry[] = [];
  for (const item of answer) {
    if (!item || typeof item !== 'object') continue;
    const { id, context_window: window } = item as { id?: unknown; context_window?: unknown };
    if (typeof id !== 'string' || id === '') continue;
    entries.push({ id, context_window: typeof window === 'number' && Number.isFinite(window) ? window : null });
  }
  return entries;
}
