import { describe, expect, it } from 'vitest';
import {
  applyAgentEvent,
  endReasonText,
  feedKey,
  foldEvents,
  isAfterLog,
  isMergeBuilt,
  logMarks,
  mergeLive,
  mergeStored,
  newMergeState,
  newestRuns,
  parseEventId,
  toolArgsSummary,
  type FeedItem,
  type LogMergeState,
  type SessionEvent,
} from '../../src/feed/reducer';

const SESSION = 's1';

function ev(kind: string, id: string | undefined, payload: Record<string, unknown> = {}): SessionEvent {
  const e: SessionEvent = { kind, session: SESSION, ...payload };
  if (id !== undefined) e.event_id = id;
  return e;
}

function deepFreeze<T>(value: T): T {
  if (typeof value === 'object' && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

/** One line per item, enough to tell every field the cases below care about. */
function show(items: readonly FeedItem[]): string[] {
  return items.map((item) => {
    switch (item.type) {
      case 'user':
        return `user ${item.text}${item.steer ? ' steer' : ''}${item.attachments.length ? ` [${item.attachments}]` : ''}`;
      case 'run':
        return `run ${item.mode} ${item.model} [${item.tools}]`;
      case 'step': {
        const flags = [item.streaming && 'streaming', item.interrupted && 'interrupted', item.compacting && 'compacting']
          .filter(Boolean)
          .join(',');
        const tools = item.tools.map((t) => `${t.id}=${t.status}`).join(',');
        return `step ${item.step} "${item.text}" r"${item.reasoning}" {${flags}} [${tools}]${item.retries.length ? ` retries:${item.retries.join('|')}` : ''}`;
      }
      case 'error':
        return `error ${item.message}`;
      case 'auto_accept':
        return `auto_accept [${item.files}]`;
      case 'end':
        return `end ${item.reason} review=${item.review} files=${item.files.length} auto=${item.autoAccepted}`;
      case 'reviewed':
        return `reviewed ${item.outcome} [${item.files}]`;
    }
  });
}

type Action = { live: SessionEvent } | { stored: SessionEvent[] };

/** Runs the main screen's merge: live events and the stored log's answer in arrival order. */
function run(actions: Action[]): { state: LogMergeState; items: FeedItem[] } {
  let state = newMergeState(feedKey('/w', SESSION));
  let items: FeedItem[] = [];
  for (const action of actions) {
    deepFreeze(items);
    ({ state, items } = 'live' in action ? mergeLive(state, items, action.live) : mergeStored(state, action.stored));
  }
  return { state, items };
}

// A typical logged run of process "p" (numbers 1..8), and the deltas that streamed in it.
const loggedRun = [
  ev('user', 'p:1', { text: 'hi', attachments: [] }),
  ev('run_start', 'p:2', { model: 'm', provider: 'ulvo', tools: ['read'], python: '', mode: 'agent' }),
  ev('step_start', 'p:3', { step: 1, context_window: 1000, estimated_input: 10, compaction_threshold: 800 }),
  ev('assistant', 'p:6', { step: 1, text: 'answer', reasoning: 'why', tool_calls: 1, ms: 5, usage: null }),
  ev('tool_call', 'p:7', { id: 't1', tool: 'read', args: { path: 'a' } }),
  ev('tool_result', 'p:8', { id: 't1', ok: true, output: 'x', ms: 3 }),
];
const deltas = [ev('reasoning_delta', 'p:4', { text: 'why' }), ev('text_delta', 'p:5', { text: 'answer' })];
const finished = ['user hi', 'run agent m [read]', 'step 1 "answer" r"why" {} [t1=ok]'];

describe('merge of the stored log and live events', () => {
  const cases: { name: string; actions: Action[]; expected: string[] }[] = [
    { name: 'stored only', actions: [{ stored: loggedRun }], expected: finished },
    {
      name: 'live only (empty log)',
      actions: [{ stored: [] }, ...[...loggedRun.slice(0, 3), ...deltas, ...loggedRun.slice(3)].map((live) => ({ live }))],
      expected: finished,
    },
    {
      name: 'live events logged before the log was read show once',
      actions: [...loggedRun.slice(2).map((live) => ({ live })), { stored: loggedRun }],
      expected: finished,
    },
    {
      name: 'pending events after the log are kept in arrival order',
      actions: [
        { live: loggedRun[5] },
        { live: ev('permission_ask', 'p:10', { id: 't2' }) },
        { live: ev('tool_call', 'p:9', { id: 't2', tool: 'read', args: {} }) },
        { stored: loggedRun },
      ],
      // the ask came before its call, so it found no entry; arrival order is not re-sorted
      expected: ['user hi', 'run agent m [read]', 'step 1 "answer" r"why" {} [t1=ok,t2=running]'],
    },
    {
      name: 'deltas at or below the mark are dropped, the assistant text stands',
      actions: [...deltas.map((live) => ({ live })), { stored: loggedRun }],
      expected: finished,
    },
    {
      name: 'a delta above the mark is applied',
      actions: [
        { stored: loggedRun.slice(0, 3) },
        { live: ev('text_delta', 'p:3', { text: 'dup' }) },
        { live: ev('text_delta', 'p:4', { text: 'new' }) },
      ],
      expected: ['user hi', 'run agent m [read]', 'step 1 "new" r"" {streaming} []'],
    },
    {
      name: 'a new process prefix is always applied, a colon inside the prefix included',
      actions: [
        { stored: [...loggedRun, ev('run_end', 'p:9', { reason: 'done' })] },
        { live: ev('user', 'q:x:1', { text: 'again' }) },
        { live: ev('user', 'p:9', { text: 'old' }) },
      ],
      expected: [...finished, 'end done review=0 files=0 auto=0', 'user again'],
    },
    {
      name: 'events without event_id are applied, also from pending',
      actions: [
        { live: ev('error', undefined, { message: 'boom' }) },
        { stored: loggedRun.slice(0, 2) },
        { live: ev('run_end', '', { reason: 'error', review: [] }) },
        { live: ev('error', 'garbage', { message: 'again' }) },
      ],
      expected: ['user hi', 'run agent m [read]', 'error boom', 'end error review=0 files=0 auto=0', 'error again'],
    },
    {
      name: 'events of other sessions never enter; events without a session do',
      actions: [
        { live: { ...ev('user', 'p:20', { text: 'other' }), session: 's2' } },
        { stored: [] },
        { live: { ...ev('user', 'p:21', { text: 'other2' }), session: 's2' } },
        { live: { kind: 'user', text: 'nosession', event_id: 'p:22' } },
      ],
      expected: ['user nosession'],
    },
    {
      name: 'log lines that are no objects are skipped, not fatal',
      actions: [{ stored: [null, 7, 'x', [], ...loggedRun] as unknown as SessionEvent[] }],
      expected: finished,
    },
    {
      name: 'a stored run cut off without its end stops streaming once a live run starts',
      actions: [
        { stored: loggedRun.slice(0, 3) },
        { live: ev('user', 'q:1', { text: 'again' }) },
        { live: ev('run_start', 'q:2', { model: 'm' }) },
      ],
      expected: ['user hi', 'run agent m [read]', 'step 1 "" r"" {} []', 'user again', 'run agent m []'],
    },
    {
      name: 'a failed log load keeps every pending event',
      actions: [...loggedRun.slice(0, 3).map((live) => ({ live })), { stored: [] }],
      expected: ['user hi', 'run agent m [read]', 'step 1 "" r"" {streaming} []'],
    },
  ];

  it.each(cases)('$name', ({ actions, expected }) => {
    expect(show(run(actions).items)).toEqual(expected);
  });

  it('computes the marks once and never advances them', () => {
    const { state } = run([{ stored: loggedRun }, { live: ev('user', 'p:50', { text: 'later' }) }]);
    expect(isMergeBuilt(state)).toBe(true);
    expect(state.pending).toEqual([]);
    expect([...state.marks!]).toEqual([['p', 8]]);
  });

  it('waits in pending and leaves the items alone before the log arrives', () => {
    const state = newMergeState(feedKey(null, SESSION));
    const items: FeedItem[] = [];
    const r = mergeLive(state, items, ev('user', 'p:1', { text: 'x' }));
    expect(r.items).toBe(items);
    expect(isMergeBuilt(r.state)).toBe(false);
    expect(r.state.pending).toHaveLength(1);
    expect(state.pending).toHaveLength(0);
  });

  it('feedKey is the JSON pair of workspace and session', () => {
    expect(feedKey(null, 'a')).toBe('[null,"a"]');
    expect(feedKey('/w', 'a')).not.toBe(feedKey('/v', 'a'));
  });
});

describe("a long log's newest runs, folded ahead of the whole", () => {
  // Runs of several shapes: tool calls asked and answered, one cut off by a dead process (the log
  // shows it ended), an error line, files applied on their own, and a compaction.
  let n = 0;
  const id = () => `p:${++n}`;
  const runOf = (i: number): SessionEvent[] => {
    // A call's request id is the back-end's own; the model's call ids may repeat across runs.
    const call = { id: `r:${i}`, call_id: `call_${i % 3}` };
    const out = [
      ev('user', id(), { text: `задача ${i}` }),
      ev('run_start', id(), { model: 'm', tools: ['read'] }),
      ev('step_start', id(), { step: 1 }),
      ev('tool_call', id(), { ...call, tool: 'read', args: { path: `f${i}` } }),
    ];
    if (i % 4 === 1) out.push(ev('permission_ask', id(), call), ev('permission_answer', id(), { ...call, answer: 'once' }));
    if (i % 5 === 2) return [...out, ev('run_end', undefined, { reason: 'error', interrupted: true })];
    out.push(ev('tool_result', id(), { ...call, ok: i % 2 === 0, output: 'x', ms: 1 }));
    if (i % 6 === 3) out.push(ev('context_compacted', id(), { window: 100, before: 90, after: 10 }));
    out.push(ev('step_start', id(), { step: 2 }), ev('assistant', id(), { text: `ответ ${i}`, reasoning: '' }));
    if (i % 7 === 4) out.push(ev('error', id(), { message: 'сбой' }));
    if (i % 3 === 0) out.push(ev('auto_accept', id(), { files: ['a.md'] }));
    return [...out, ev('run_end', id(), { reason: 'done', review: [] })];
  };
  const log = Array.from({ length: 30 }, (_, i) => runOf(i)).flat();
  const lines = log.map((e) => JSON.stringify(e));

  it.each([
    ['the last 8 runs of 30', lines, 8, 8],
    ['every run when there are fewer', lines.slice(lines.length - 20), 8, 2],
    ['a tail that begins inside a run starts at its next user event', lines.slice(3), 40, 29],
  ])('%s', (_name, tail, runs, expectedRuns) => {
    const events = newestRuns(tail, runs)!;
    expect(events.filter((e) => e.kind === 'user')).toHaveLength(expectedRuns);
    expect(events[0].kind).toBe('user');
    expect(events).toEqual(log.slice(log.length - events.length));
    // Folded on their own, they draw what the whole log's fold draws after `before` items.
    const whole = mergeStored(newMergeState('k'), log, events.length);
    const preview = foldEvents(events);
    expect(whole.items.slice(whole.before)).toEqual(preview);
    // Without a preview, nothing is shifted.
    expect(mergeStored(newMergeState('k'), log).before).toBe(0);
  });

  it('gives none without a user event or with a line that does not parse', () => {
    expect(newestRuns(lines.slice(lines.length - 3), 8)).toBeNull();
    expect(newestRuns([...lines.slice(-40, -1), '{"kind":"run_end"'], 8)).toBeNull();
    expect(newestRuns([], 8)).toBeNull();
  });
});

describe('applyAgentEvent', () => {
  const base = [
    ev('run_start', 'p:1', {}),
    ev('step_start', 'p:2', { step: 1, context_window: 100, estimated_input: 5, compaction_threshold: 80 }),
  ];
  const cases: { name: string; events: SessionEvent[]; expected: string[] }[] = [
    {
      name: 'run_end rejects running and ask cards of every step and stops streaming',
      events: [
        ...base,
        ev('tool_call', 'p:3', { id: 'a', tool: 'read', args: {} }),
        ev('tool_call', 'p:4', { id: 'b', tool: 'read', args: {} }),
        ev('tool_result', 'p:5', { id: 'b', ok: false, output: 'bad' }),
        ev('step_start', 'p:6', { step: 2 }),
        ev('tool_call', 'p:7', { id: 'c', tool: 'python', args: {} }),
        ev('permission_ask', 'p:8', { id: 'c' }),
        ev('run_end', 'p:9', { reason: 'stopped', review: [{}, {}], auto_accepted: ['x'] }),
      ],
      expected: [
        'run agent  []',
        'step 1 "" r"" {streaming} [a=rejected,b=error]',
        'step 2 "" r"" {} [c=rejected]',
        'end stopped review=2 files=0 auto=1',
      ],
    },
    {
      name: 'a decision in review is kept as it was recorded; one of no known outcome is not',
      events: [
        ...base,
        ev('run_end', 'p:3', { reason: 'done', review: [{ rel: 'a.md' }, { rel: 'b.md' }] }),
        ev('reviewed', 'p:4', { outcome: 'accepted', files: ['a.md', 7] }),
        ev('reviewed', 'p:5', { outcome: 'rejected', files: ['b.md'] }),
        ev('reviewed', 'p:6', { outcome: 'kept', files: ['a.md'] }),
        ev('reviewed', 'p:7', { files: ['a.md'] }),
      ],
      expected: [
        'run agent  []',
        'step 1 "" r"" {} []',
        'end done review=2 files=0 auto=0',
        'reviewed accepted [a.md]',
        'reviewed rejected [b.md]',
      ],
    },
    {
      name: 'a repeated tool_call is not added twice, even from a later step',
      events: [
        ...base,
        ev('tool_call', 'p:3', { id: 'a', tool: 'read', args: {} }),
        ev('tool_result', 'p:4', { id: 'a', ok: true }),
        ev('step_start', 'p:5', { step: 2 }),
        ev('tool_call', 'p:6', { id: 'a', tool: 'read', args: {} }),
      ],
      expected: ['run agent  []', 'step 1 "" r"" {streaming} [a=ok]', 'step 2 "" r"" {streaming} []'],
    },
    {
      name: 'permission answers and results set the status',
      events: [
        ...base,
        ...['a', 'b', 'c', 'd'].map((id, i) => ev('tool_call', `p:${3 + i}`, { id, tool: 'x' })),
        ev('permission_ask', 'p:10', { id: 'a' }),
        ev('permission_answer', 'p:11', { id: 'a', answer: 'always' }),
        ev('permission_ask', 'p:12', { id: 'b' }),
        ev('permission_answer', 'p:13', { id: 'b', answer: 'reject' }),
        ev('tool_result', 'p:14', { id: 'c', ok: true, rejected: true }),
        ev('permission_ask', 'p:15', { id: 'd' }),
        ev('permission_ask', 'p:16', { id: 'unknown' }),
      ],
      expected: ['run agent  []', 'step 1 "" r"" {streaming} [a=running,b=rejected,c=rejected,d=ask]'],
    },
    {
      name: 'redirected marks the last step item behind other items',
      events: [...base, ev('error', 'p:3', { message: 'e' }), ev('user', 'p:4', { text: 'u', steer: true }), ev('redirected', 'p:5')],
      expected: ['run agent  []', 'step 1 "" r"" {interrupted} []', 'error e', 'user u steer'],
    },
    {
      name: 'step-bound events without a current step change nothing',
      events: [
        ...base,
        ev('error', 'p:3', { message: 'e' }),
        ev('text_delta', 'p:4', { text: 'lost' }),
        ev('assistant', 'p:5', { text: 'lost' }),
        ev('tool_call', 'p:6', { id: 'a', tool: 'read' }),
        ev('retry', 'p:7', { attempt: 1, message: 'm' }),
        ev('context_compacting', 'p:8', { window: 1 }),
      ],
      expected: ['run agent  []', 'step 1 "" r"" {streaming} []', 'error e'],
    },
    {
      name: 'deltas append, retry resets reasoning and notes the attempt, assistant replaces',
      events: [
        ...base,
        ev('reasoning_delta', 'p:3', { text: 'r1' }),
        ev('text_delta', 'p:4', { text: 'a' }),
        ev('text_delta', 'p:5', { text: 'b' }),
        ev('retry', 'p:6', { attempt: 1, message: 'HTTP 500' }),
        ev('retry', 'p:7', { attempt: 2, message: 'empty', reset_reasoning: true }),
        ev('reasoning_delta', 'p:8', { text: 'r2' }),
      ],
      expected: ['run agent  []', 'step 1 "ab" r"r2" {streaming} [] retries:повтор 1: HTTP 500|повтор 2: empty'],
    },
    {
      name: 'other kinds, queue included, change nothing',
      events: [...base, ev('queue', 'p:3', { items: [] }), ev('something_new', 'p:4', { text: 'x' })],
      expected: ['run agent  []', 'step 1 "" r"" {streaming} []'],
    },
    {
      name: 'missing payload keys read as empty values',
      events: [
        ev('user', undefined),
        ev('run_start', undefined),
        ev('step_start', undefined),
        ev('tool_call', undefined),
        ev('tool_result', undefined),
        ev('auto_accept', undefined),
        ev('error', undefined),
        ev('run_end', undefined),
      ],
      expected: ['user ', 'run agent  []', 'step 0 "" r"" {} [=error]', 'auto_accept []', 'error ', 'end  review=0 files=0 auto=0'],
    },
    {
      name: 'a run that starts ends what an earlier run left streaming or asking, with no end line for it',
      events: [
        ...base,
        ev('text_delta', 'p:3', { text: 'half' }),
        ev('tool_call', 'p:4', { id: 'a', tool: 'read', args: {} }),
        ev('tool_call', 'p:5', { id: 'b', tool: 'read', args: {} }),
        ev('permission_ask', 'p:6', { id: 'b' }),
        ev('user', 'q:1', { text: 'again' }),
        ev('run_start', 'q:2', {}),
        ev('step_start', 'q:3', { step: 1 }),
        ev('tool_call', 'q:4', { id: 'c', tool: 'read', args: {} }),
      ],
      expected: [
        'run agent  []',
        'step 1 "half" r"" {} [a=rejected,b=rejected]',
        'user again',
        'run agent  []',
        'step 1 "" r"" {streaming} [c=running]',
      ],
    },
    {
      name: 'run_end stops the last step streaming when a fault line follows it',
      events: [
        ...base,
        ev('text_delta', 'p:3', { text: 'half' }),
        ev('error', 'p:4', { message: 'Внутренняя ошибка задачи. Можно отправить новый запрос.' }),
        ev('run_end', 'p:5', { reason: 'error', review: [] }),
      ],
      expected: [
        'run agent  []',
        'step 1 "half" r"" {} []',
        'error Внутренняя ошибка задачи. Можно отправить новый запрос.',
        'end error review=0 files=0 auto=0',
      ],
    },
  ];

  it.each(cases)('$name', ({ events, expected }) => {
    let items: FeedItem[] = [];
    for (const e of events) items = applyAgentEvent(deepFreeze(items), e);
    expect(show(items)).toEqual(expected);
    // The one-copy fold used for a stored log builds the same feed.
    expect(foldEvents(events)).toEqual(items);
  });

  it('returns a new list for every event and keeps untouched items', () => {
    const items = deepFreeze(foldEvents([...base, ev('user', 'p:3', { text: 'u' })]));
    const next = applyAgentEvent(items, ev('queue', 'p:4'));
    expect(next).not.toBe(items);
    expect(next).toEqual(items);
    const after = applyAgentEvent(items, ev('redirected', 'p:5'));
    expect(after[0]).toBe(items[0]);
    expect(after[2]).toBe(items[2]);
    expect(after[1]).not.toBe(items[1]);
  });

  it('reads the step fields of step_start, compaction and assistant', () => {
    const items = foldEvents([
      ...base,
      ev('context_compacting', 'p:3', { window: 90, estimated_input: 70 }),
      ev('context_compacted', 'p:4', { before: 70, after: 20, window: 90, fallback: true }),
      ev('assistant', 'p:5', { text: 't', ms: 12345, usage: { total_tokens: 9, prompt_tokens: 7 } }),
    ]);
    expect(items[1]).toMatchObject({
      type: 'step',
      contextWindow: 90,
      estimatedInput: 20,
      compactionThreshold: 80,
      compacting: false,
      compaction: { before: 70, after: 20, fallback: true },
      streaming: false,
      ms: 12345,
      usage: { total_tokens: 9, prompt_tokens: 7 },
    });
    const compacting = foldEvents([...base, ev('context_compacting', 'p:3', { window: 90 })])[1];
    expect(compacting).toMatchObject({ compacting: true, contextWindow: 90, estimatedInput: 5, compactionThreshold: 80 });
  });

  it('reads the end item and the run files', () => {
    const [end] = foldEvents([
      ev('run_end', 'p:1', {
        reason: 'done',
        files: [{ rel: 'a.png', abs: '/s/a.png', size: 3, target: '/w/a.png' }, { rel: 'b', abs: '/s/b', size: 1 }, 'junk'],
        auto_accept_error: 'oops',
      }),
    ]);
    expect(end).toEqual({
      type: 'end',
      reason: 'done',
      review: 0,
      reviewRels: [],
      files: [
        { rel: 'a.png', abs: '/s/a.png', size: 3, target: '/w/a.png' },
        { rel: 'b', abs: '/s/b', size: 1 },
      ],
      autoAccepted: 0,
      autoAcceptError: 'oops',
    });
  });

  it('keeps a tool call arguments exactly as carried', () => {
    const items = foldEvents([...base, ev('tool_call', 'p:3', { id: 'a', tool: 'python', args: 'not json {' })]);
    expect(items[1]).toMatchObject({ tools: [{ id: 'a', tool: 'python', args: 'not json {', status: 'running' }] });
  });
});

describe('event ids', () => {
  it.each([
    ['p:1', { prefix: 'p', seq: 1 }],
    ['a:b:0012', { prefix: 'a:b', seq: 12 }],
    [':7', { prefix: '', seq: 7 }],
    ['p:1x', null],
    ['p:', null],
    ['', null],
    [undefined, null],
  ])('parseEventId(%j)', (id, expected) => {
    expect(parseEventId({ event_id: id })).toEqual(expected);
  });

  it('logMarks keeps the highest number per prefix; isAfterLog compares with it', () => {
    const marks = logMarks([ev('x', 'a:3'), ev('x', 'a:9'), ev('x', 'a:4'), ev('x', 'b:1'), ev('x', undefined)]);
    expect(Object.fromEntries(marks)).toEqual({ a: 9, b: 1 });
    expect(isAfterLog(marks, ev('x', 'a:9'))).toBe(false);
    expect(isAfterLog(marks, ev('x', 'a:10'))).toBe(true);
    expect(isAfterLog(marks, ev('x', 'c:1'))).toBe(true);
    expect(isAfterLog(marks, ev('x', undefined))).toBe(true);
  });
});

describe('toolArgsSummary', () => {
  it.each<[string, unknown, string]>([
    ['list', { path: 'src' }, 'src'],
    ['list', {}, '.'],
    ['read', { path: 'a.txt' }, 'a.txt'],
    ['read', { path: 'a.txt', offset: 0 }, 'a.txt'],
    ['read', { path: 'a.txt', offset: 40 }, 'a.txt (с 40 строки)'],
    ['glob', { pattern: '**/*.ts' }, '**/*.ts'],
    ['grep', { pattern: 'foo' }, '/foo/'],
    ['grep', { pattern: 'foo', include: '*.py' }, '/foo/ в *.py'],
    ['write', { path: 'a.md', content: 'héllo😀' }, 'a.md · 7 симв.'],
    ['write', { path: 'a.md' }, 'a.md · 0 симв.'],
    ['edit', { path: 'e.txt', old: 'x' }, 'e.txt'],
    ['delete', { path: 'd.txt' }, 'd.txt'],
    ['skill', { name: 'excel' }, 'excel'],
    ['skill', { name: '', query: 'pdf' }, 'поиск: pdf'],
    ['python', { code: 'import os\n  #  Build the chart\nprint(1)' }, 'Build the chart'],
    ['python', { code: 'a = 1\nb = 2\n' }, '3 строки'],
    ['python', { code: '' }, '1 строка'],
    ['python', {}, '1 строка'],
    ['browser', { action: 'open', url: 'https://x.ru', selector: '#a' }, 'open · https://x.ru'],
    ['browser', { action: 'click', selector: '#a' }, 'click · #a'],
    ['browser', { action: '' }, ''],
    ['browser_js', { code: 'a😀' }, '3 симв.'],
    ['web_search', { query: 'погода' }, 'погода'],
    ['media', { kind: 'models', of: 'video' }, 'модели: video'],
    ['media', { kind: 'models' }, 'модели: image'],
    ['media', { kind: 'image', model: '', prompt: 'cat' }, 'image · cat'],
    ['media', { kind: 'image', model: 'm', prompt: 'x'.repeat(200) }, `image · m · ${'x'.repeat(108)}`],
    ['memory', { a: 1 }, '{"a":1}'],
    ['memory', { text: 'y'.repeat(100) }, `{"text":"${'y'.repeat(71)}`],
    ['read', 'raw text', 'raw text'],
    ['read', undefined, ''],
  ])('%s %j', (tool, args, expected) => {
    expect(toolArgsSummary(tool, args)).toBe(expected);
  });
});

describe('endReasonText', () => {
  it.each([
    ['done', 'Готово'],
    ['stopped', 'Остановлено'],
    ['error', 'Прервано ошибкой'],
    ['max_steps', 'Достигнут лимит шагов'],
    ['length', 'Достигнут лимит вывода модели · ответ неполный'],
    ['empty', 'Модель вернула пустой ответ'],
    ['weird', 'weird'],
    ['toString', 'toString'],
  ])('%s', (reason, text) => {
    expect(endReasonText(reason)).toBe(text);
  });
});
