// The conversation feed as data: the items the feed shows, the pure reducer that folds one agent
// event into them, and the merge of a session's stored log with the live "agent" events.
//
// Everything here is pure; the main screen owns the state and the listener. How it uses this:
//
//   const key = feedKey(workspacePath || null, sessionId);   // a new key starts a new feed
//   let merge = newMergeState(key);                           // on every key change
//   let items: FeedItem[] = [];
//   // for every live "agent" event (events of other sessions are ignored inside):
//   ({ state: merge, items } = mergeLive(merge, items, event));
//   // once the listener is registered, session_log answers with the stored events:
//   ({ state: merge, items } = mergeStored(merge, storedEvents));
//   // when registering or session_log failed: mergeStored(merge, []) keeps every pending event
//   // and the screen shows the failure's text itself.
//
// Before the stored log has arrived `merge.marks` is undefined, live events wait in `pending` and
// `items` stays as it was; `isMergeBuilt(merge)` tells the screen the feed is ready to show. A
// late answer for an old key must be dropped by the caller (compare `merge.key`). Both merge
// functions return the very same objects when nothing changed, so a caller can skip re-rendering.

import { countRu, takeUnits } from '../text';

/** One event of a session as the back-end emits and logs it; payload keys sit beside the record's. */
export interface SessionEvent {
  kind: string;
  ts?: unknown;
  session?: string | null;
  event_id?: string | null;
  [key: string]: unknown;
}

export type ToolStatus = 'running' | 'ask' | 'ok' | 'error' | 'rejected';

/** One tool call inside a step. */
export interface ToolEntry {
  id: string;
  tool: string;
  /** The call's arguments exactly as the event carried them (normally an object). */
  args: unknown;
  status: ToolStatus;
  output?: string;
  ms?: number;
}

/** A file a run prepared or accepted. */
export interface RunFile {
  rel: string;
  abs: string;
  size: number;
  target?: string;
}

/** The provider's usage object; only these two counts are read. */
export interface Usage {
  total_tokens?: number;
  prompt_tokens?: number;
  [key: string]: unknown;
}

export interface Compaction {
  before: number;
  after: number;
  fallback: boolean;
}

export interface UserItem {
  type: 'user';
  text: string;
  attachments: string[];
  steer: boolean;
}

export interface RunItem {
  type: 'run';
  model: string;
  provider: string;
  tools: string[];
  python: string;
  mode: string;
}

export interface StepItem {
  type: 'step';
  step: number;
  text: string;
  reasoning: string;
  streaming: boolean;
  retries: string[];
  tools: ToolEntry[];
  contextWindow: number;
  estimatedInput: number;
  compactionThreshold: number;
  compacting?: boolean;
  compaction?: Compaction;
  ms?: number;
  usage?: Usage;
  interrupted?: boolean;
}

export interface ErrorItem {
  type: 'error';
  message: string;
}

export interface AutoAcceptItem {
  type: 'auto_accept';
  files: string[];
}

export interface EndItem {
  type: 'end';
  reason: string;
  /** How many files the run left for review, and which (their rel). */
  review: number;
  reviewRels: string[];
  files: RunFile[];
  autoAccepted: number;
  autoAcceptError: string;
}

/** What the user decided in review. */
export type ReviewOutcome = 'accepted' | 'rejected';

/**
 * Files the user accepted or rejected, as the session's log records it. The feed draws nothing for
 * it; the end lines and file cards of the runs that wrote the files tell what became of them.
 */
export interface ReviewedItem {
  type: 'reviewed';
  outcome: ReviewOutcome;
  files: string[];
}

export type FeedItem = UserItem | RunItem | StepItem | ErrorItem | AutoAcceptItem | EndItem | ReviewedItem;

/** Event-id prefix → highest sequence number of that prefix in the stored log. */
export type LogMarks = Map<string, number>;

export interface LogMergeState {
  key: string;
  /** Live events that arrived before the stored log, in arrival order. */
  pending: SessionEvent[];
  /** Absent until the stored log has arrived; computed once per key and never advanced. */
  marks?: LogMarks;
}

// ---- payload readers: absent or ill-typed keys read as empty values ---------------------------

type Payload = Record<string, unknown>;

function text(e: Payload, key: string): string {
  const v = e[key];
  return typeof v === 'string' ? v : '';
}

function num(e: Payload, key: string): number {
  const v = e[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function optNum(e: Payload, key: string): number | undefined {
  const v = e[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

function list(e: Payload, key: string): unknown[] {
  const v = e[key];
  return Array.isArray(v) ? v : [];
}

function texts(e: Payload, key: string): string[] {
  return list(e, key).filter((v): v is string => typeof v === 'string');
}

function isObject(v: unknown): v is Payload {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function runFiles(e: Payload): RunFile[] {
  const files: RunFile[] = [];
  for (const f of list(e, 'files')) {
    if (!isObject(f)) continue;
    const file: RunFile = { rel: text(f, 'rel'), abs: text(f, 'abs'), size: num(f, 'size') };
    if (typeof f.target === 'string' && f.target !== '') file.target = f.target;
    files.push(file);
  }
  return files;
}

// ---- event ids ----------------------------------------------------------------------------------

/**
 * Splits an event's id ("prefix:digits", the prefix may hold colons itself) into its process
 * prefix and sequence number; none for a missing or malformed id. Read by hand rather than by a
 * pattern: a long session's log has tens of thousands of ids.
 */
export function parseEventId(event: { event_id?: unknown }): { prefix: string; seq: number } | null {
  const id = event.event_id;
  if (typeof id !== 'string' || id === '') return null;
  const colon = id.lastIndexOf(':');
  if (colon < 0 || colon === id.length - 1) return null;
  for (let i = colon + 1; i < id.length; i++) {
    const c = id.charCodeAt(i);
    if (c < 48 || c > 57) return null;
  }
  return { prefix: id.slice(0, colon), seq: Number.parseInt(id.slice(colon + 1), 10) };
}

/** The highest sequence number per prefix over a stored log. */
export function logMarks(events: readonly SessionEvent[]): LogMarks {
  const marks: LogMarks = new Map();
  for (const e of events) {
    // The log answers every line that parses as JSON; a line that is no object holds no event.
    if (!isObject(e)) continue;
    const id = parseEventId(e);
    if (!id) continue;
    const seen = marks.get(id.prefix);
    if (seen === undefined || id.seq > seen) marks.set(id.prefix, id.seq);
  }
  return marks;
}

/** True when the stored log cannot already hold this event. */
export function isAfterLog(marks: LogMarks, event: SessionEvent): boolean {
  const id = parseEventId(event);
  if (!id) return true;
  return id.seq > (marks.get(id.prefix) ?? 0);
}

// ---- the reducer --------------------------------------------------------------------------------

function currentStepIndex(items: readonly FeedItem[]): number {
  const last = items.length - 1;
  return last >= 0 && items[last].type === 'step' ? last : -1;
}

/** What a fold over many events keeps about its list, to spare whole-list scans per event. */
interface FoldIndex {
  /** Ids of every tool entry the steps hold. */
  toolIds: Set<string>;
  /** Positions of the steps that hold a running or asking tool entry. */
  openSteps: Set<number>;
}

const isOpen = (t: ToolEntry) => t.status === 'running' || t.status === 'ask';

/**
 * Replaces the step at `index` of the caller-owned list with a changed copy. A fold builds its list
 * from scratch, so its steps are its own and change in place.
 */
function changeStep(items: FeedItem[], index: number, change: (step: StepItem) => void, fold?: FoldIndex): void {
  const step = items[index] as StepItem;
  const copy: StepItem = fold ? step : { ...step, tools: step.tools.slice() };
  change(copy);
  items[index] = copy;
  if (fold) {
    if (copy.tools.some(isOpen)) fold.openSteps.add(index);
    else fold.openSteps.delete(index);
  }
}

/** Changes the tool entry `id` in the last step that holds it; nothing when none does. */
function changeTool(items: FeedItem[], id: string, change: Partial<ToolEntry>, fold?: FoldIndex): void {
  if (fold && !fold.toolIds.has(id)) return;
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.type !== 'step') continue;
    const at = item.tools.findIndex((t) => t.id === id);
    if (at < 0) continue;
    changeStep(
      items,
      i,
      (step) => {
        step.tools[at] = { ...step.tools[at], ...change };
      },
      fold,
    );
    return;
  }
}

function holdsTool(items: readonly FeedItem[], id: string): boolean {
  for (const item of items) {
    if (item.type !== 'step') continue;
    for (const t of item.tools) if (t.id === id) return true;
  }
  return false;
}

/**
 * Ends what a run left open: its last step streams no more, even when a fault's error line already
 * follows it (a run that failed mid-step sends no answer for that step), and no tool entry stays
 * running or asking.
 */
function settleRun(items: FeedItem[], fold?: FoldIndex): void {
  let last = items.length - 1;
  while (last >= 0 && items[last].type !== 'step') last--;
  if (last >= 0 && (items[last] as StepItem).streaming) {
    changeStep(items, last, (s) => {
      s.streaming = false;
    }, fold);
  }
  for (const i of fold ? [...fold.openSteps] : items.keys()) {
    const item = items[i];
    if (item.type !== 'step' || !item.tools.some(isOpen)) continue;
    changeStep(
      items,
      i,
      (s) => {
        s.tools = s.tools.map((t) => (isOpen(t) ? { ...t, status: 'rejected' } : t));
      },
      fold,
    );
  }
}

/**
 * Folds one event into `items`, which the caller owns and may be changed in place; items that
 * change are replaced by copies, so lists sharing them with earlier states stay intact. A fold
 * over many events passes its index of the list.
 */
function applyInto(items: FeedItem[], e: SessionEvent, fold?: FoldIndex): void {
  const current = currentStepIndex(items);
  switch (e.kind) {
    case 'user':
      items.push({ type: 'user', text: text(e, 'text'), attachments: texts(e, 'attachments'), steer: e.steer === true });
      return;
    case 'run_start':
      // A run starts only after the one before it is over, even when that one never logged its
      // end (its process was killed): nothing of it may go on streaming or asking.
      settleRun(items, fold);
      items.push({
        type: 'run',
        model: text(e, 'model'),
        provider: text(e, 'provider'),
        tools: texts(e, 'tools'),
        python: text(e, 'python'),
        mode: text(e, 'mode') || 'agent',
      });
      return;
    case 'step_start':
      items.push({
        type: 'step',
        step: num(e, 'step'),
        text: '',
        reasoning: '',
        streaming: true,
        retries: [],
        tools: [],
        contextWindow: num(e, 'context_window'),
        estimatedInput: num(e, 'estimated_input'),
        compactionThreshold: num(e, 'compaction_threshold'),
      });
      return;
    case 'context_compacting':
      if (current < 0) return;
      changeStep(items, current, (s) => {
        s.compacting = true;
        s.contextWindow = num(e, 'window');
        s.estimatedInput = optNum(e, 'estimated_input') ?? s.estimatedInput;
        s.compactionThreshold = optNum(e, 'compaction_threshold') ?? s.compactionThreshold;
      }, fold);
      return;
    case 'context_compacted':
      if (current < 0) return;
      changeStep(items, current, (s) => {
        s.compacting = false;
        s.contextWindow = num(e, 'window');
        s.estimatedInput = num(e, 'after');
        s.compactionThreshold = optNum(e, 'compaction_threshold') ?? s.compactionThreshold;
        s.compaction = { before: num(e, 'before'), after: num(e, 'after'), fallback: e.fallback === true };
      }, fold);
      return;
    case 'text_delta':
      if (current < 0) return;
      changeStep(items, current, (s) => {
        s.text += text(e, 'text');
      }, fold);
      return;
    case 'reasoning_delta':
      if (current < 0) return;
      changeStep(items, current, (s) => {
        s.reasoning += text(e, 'text');
      }, fold);
      return;
    case 'assistant':
      if (current < 0) return;
      changeStep(items, current, (s) => {
        s.text = text(e, 'text');
        s.reasoning = text(e, 'reasoning');
        s.streaming = false;
        s.compacting = false;
        s.ms = optNum(e, 'ms');
        s.usage = isObject(e.usage) ? (e.usage as Usage) : undefined;
      }, fold);
      return;
    case 'tool_call': {
      const id = text(e, 'id');
      if (current < 0 || (fold ? fold.toolIds.has(id) : holdsTool(items, id))) return;
      fold?.toolIds.add(id);
      changeStep(
        items,
        current,
        (s) => {
          s.tools.push({ id, tool: text(e, 'tool'), args: e.args, status: 'running' });
        },
        fold,
      );
      return;
    }
    case 'permission_ask':
      changeTool(items, text(e, 'id'), { status: 'ask' }, fold);
      return;
    case 'permission_answer':
      changeTool(items, text(e, 'id'), { status: e.answer === 'reject' ? 'rejected' : 'running' }, fold);
      return;
    case 'tool_result':
      changeTool(
        items,
        text(e, 'id'),
        {
          status: e.rejected === true ? 'rejected' : e.ok === true ? 'ok' : 'error',
          output: text(e, 'output'),
          ms: num(e, 'ms'),
        },
        fold,
      );
      return;
    case 'error':
      items.push({ type: 'error', message: text(e, 'message') });
      return;
    case 'auto_accept':
      items.push({ type: 'auto_accept', files: texts(e, 'files') });
      return;
    case 'reviewed':
      if (e.outcome === 'accepted' || e.outcome === 'rejected') {
        items.push({ type: 'reviewed', outcome: e.outcome, files: texts(e, 'files') });
      }
      return;
    case 'retry':
      if (current < 0) return;
      changeStep(items, current, (s) => {
        if (e.reset_reasoning === true) s.reasoning = '';
        s.retries = [...s.retries, `повтор ${num(e, 'attempt')}: ${text(e, 'message')}`];
      }, fold);
      return;
    case 'redirected':
      for (let i = items.length - 1; i >= 0; i--) {
        if (items[i].type !== 'step') continue;
        changeStep(items, i, (s) => {
          s.streaming = false;
          s.interrupted = true;
        }, fold);
        return;
      }
      return;
    case 'run_end': {
      settleRun(items, fold);
      items.push({
        type: 'end',
        reason: text(e, 'reason'),
        review: list(e, 'review').length,
        reviewRels: reviewRels(list(e, 'review')),
        files: runFiles(e),
        autoAccepted: list(e, 'auto_accepted').length,
        autoAcceptError: text(e, 'auto_accept_error'),
      });
      return;
    }
    default:
      return;
  }
}

/** The rel of each review item a run's end lists. */
function reviewRels(items: readonly unknown[]): string[] {
  const rels: string[] = [];
  for (const item of items) {
    const rel = isObject(item) ? item.rel : undefined;
    if (typeof rel === 'string') rels.push(rel);
  }
  return rels;
}

/** Folds one agent event into the feed; returns a new list and never changes the given one. */
export function applyAgentEvent(items: readonly FeedItem[], event: SessionEvent): FeedItem[] {
  const next = items.slice();
  if (isObject(event)) applyInto(next, event);
  return next;
}

/** The feed built from scratch out of a run of events (one list copy for the whole fold). */
export function foldEvents(events: readonly SessionEvent[]): FeedItem[] {
  return foldMarked(events, 0).items;
}

/** The fold of `events`, and how many items it had before the event at `at` was folded. */
function foldMarked(events: readonly SessionEvent[], at: number): { items: FeedItem[]; before: number } {
  const items: FeedItem[] = [];
  const fold: FoldIndex = { toolIds: new Set(), openSteps: new Set() };
  let before = 0;
  for (let i = 0; i < events.length; i++) {
    if (i === at) before = items.length;
    const e = events[i];
    if (isObject(e)) applyInto(items, e, fold);
  }
  return { items, before };
}

/**
 * The newest events of a stored log, given the value texts of its last lines (oldest first): from
 * the `runs`-th last "user" event on, or from the earliest one among them when there are fewer.
 * A fold of them draws the feed's newest items as the whole log's fold does, since each run begins
 * at its "user" event. Null when they hold no "user" event or a line does not parse.
 */
export function newestRuns(lines: readonly string[], runs: number): SessionEvent[] | null {
  const events: unknown[] = [];
  let users = 0;
  let from = -1;
  for (let i = lines.length - 1; i >= 0 && users < runs; i--) {
    let value: unknown;
    try {
      value = JSON.parse(lines[i]);
    } catch {
      return null;
    }
    events.push(value);
    if (isObject(value) && value.kind === 'user') {
      users++;
      from = events.length;
    }
  }
  if (from < 0) return null;
  return events.slice(0, from).reverse() as SessionEvent[];
}

// ---- texts --------------------------------------------------------------------------------------

const END_REASONS: Record<string, string> = {
  done: 'Готово',
  stopped: 'Остановлено',
  error: 'Прервано ошибкой',
  max_steps: 'Достигнут лимит шагов',
  length: 'Достигнут лимит вывода модели · ответ неполный',
  empty: 'Модель вернула пустой ответ',
};

/** The end line's text for a run's end reason; an unknown reason is shown as it is. */
export function endReasonText(reason: string): string {
  return Object.hasOwn(END_REASONS, reason) ? END_REASONS[reason] : reason;
}

/** The end reasons after which the feed offers to continue the run. */
export const CONTINUABLE_REASONS: ReadonlySet<string> = new Set(['max_steps', 'length', 'stopped', 'error']);

function argText(a: Payload, key: string): string {
  const v = a[key];
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

function pythonSummary(code: string): string {
  const lines = code.split('\n');
  for (const line of lines) {
    const start = line.trimStart();
    if (start.startsWith('#')) return start.slice(1).trimStart();
  }
  return countRu(lines.length, ['строка', 'строки', 'строк']);
}

function nonEmptyJoined(parts: string[]): string {
  return parts.filter((p) => p !== '').join(' · ');
}

/** The one-line summary of a tool call shown in its card's head. Lengths are UTF-16 code units. */
export function toolArgsSummary(tool: string, args: unknown): string {
  if (!isObject(args)) {
    if (args === undefined || args === null) return '';
    return typeof args === 'string' ? args : JSON.stringify(args);
  }
  const a = args;
  switch (tool) {
    case 'list':
      return argText(a, 'path') || '.';
    case 'read': {
      const offset = Number(a.offset ?? 0);
      const path = argText(a, 'path');
      return Number.isFinite(offset) && offset !== 0 ? `${path} (с ${offset} строки)` : path;
    }
    case 'glob':
      return argText(a, 'pattern');
    case 'grep': {
      const include = argText(a, 'include');
      const base = `/${argText(a, 'pattern')}/`;
      return a.include !== undefined && a.include !== null ? `${base} в ${include}` : base;
    }
    case 'write':
      return `${argText(a, 'path')} · ${argText(a, 'content').length} симв.`;
    case 'edit':
    case 'delete':
      return argText(a, 'path');
    case 'skill': {
      const name = argText(a, 'name');
      return name !== '' ? name : `поиск: ${argText(a, 'query')}`;
    }
    case 'python':
      return pythonSummary(argText(a, 'code'));
    case 'browser':
      return nonEmptyJoined([argText(a, 'action'), argText(a, 'url') || argText(a, 'selector')]);
    case 'browser_js':
      return `${argText(a, 'code').length} симв.`;
    case 'web_search':
      return argText(a, 'query');
    case 'media': {
      const kind = argText(a, 'kind');
      if (kind === 'models') return `модели: ${argText(a, 'of') || 'image'}`;
      return takeUnits(nonEmptyJoined([kind, argText(a, 'model'), argText(a, 'prompt')]), 120);
    }
    default:
      return takeUnits(JSON.stringify(a), 80);
  }
}

// ---- merge of the stored log and the live events ------------------------------------------------

/** The key of one shown feed; a change of workspace or session starts a new feed. */
export function feedKey(workspace: string | null, session: string): string {
  return JSON.stringify([workspace, session]);
}

/** The merge state of a fresh feed: nothing pending, no marks yet. */
export function newMergeState(key: string): LogMergeState {
  return { key, pending: [] };
}

/** True once the stored log was merged (or given up on) for this state's key. */
export function isMergeBuilt(state: LogMergeState): boolean {
  return state.marks !== undefined;
}

/** The session id a feed key was made for. */
export function keySession(key: string): string | null {
  try {
    const parsed: unknown = JSON.parse(key);
    return Array.isArray(parsed) && typeof parsed[1] === 'string' ? parsed[1] : null;
  } catch {
    return null;
  }
}

/** True when a live event belongs to the given session (an event without a session does). */
export function isForSession(event: SessionEvent, session: string | null): boolean {
  return event.session === undefined || event.session === null || event.session === session;
}

export interface MergeResult {
  state: LogMergeState;
  items: FeedItem[];
  /** How many items precede those of the stored log's last `previewed` events (see mergeStored). */
  before?: number;
}

/**
 * Takes one live "agent" event. Events of another session leave both unchanged (same objects).
 * Before the stored log arrived the event waits in pending; afterwards it is applied only when
 * the stored log cannot already hold it.
 */
export function mergeLive(state: LogMergeState, items: FeedItem[], event: SessionEvent): MergeResult {
  if (!isObject(event) || !isForSession(event, keySession(state.key))) return { state, items };
  if (state.marks === undefined) {
    return { state: { ...state, pending: [...state.pending, event] }, items };
  }
  if (!isAfterLog(state.marks, event)) return { state, items };
  return { state, items: applyAgentEvent(items, event) };
}

/**
 * Takes the stored log's answer: the feed becomes the stored events followed by the pending
 * events the log does not hold. Pass an empty list when the log could not be read. Call it once
 * per key: the caller drops a late answer whose key is no longer current. `previewed` is how many
 * of the log's last events the feed already shows, folded on their own (see newestRuns): `before`
 * then tells where their items begin in the whole feed.
 */
export function mergeStored(state: LogMergeState, stored: readonly SessionEvent[], previewed = 0): MergeResult {
  const marks = logMarks(stored);
  const kept = state.pending.filter((e) => isAfterLog(marks, e));
  const at = previewed > 0 && previewed <= stored.length ? stored.length - previewed : -1;
  const { items, before } = foldMarked([...stored, ...kept], at);
  return { state: { key: state.key, pending: [], marks }, items, before };
}
