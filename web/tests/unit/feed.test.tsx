import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), listen: vi.fn(), toAssetUrl: (path: string) => `asset:${path}` };
});

// Counts how often each answer text is rendered as Markdown.
const markdownRenders = new Map<string, number>();
vi.mock('../../src/content/MarkdownView', () => ({
  MarkdownView: ({ content }: { content: string }) => {
    markdownRenders.set(content, (markdownRenders.get(content) ?? 0) + 1);
    return <div className="say markdown">{content}</div>;
  },
}));

import { invoke } from '../../src/bridge';
import { Feed, type FeedProps } from '../../src/feed/Feed';
import { foldEvents, type FeedItem, type RunFile, type SessionEvent, type StepItem, type ToolEntry } from '../../src/feed/reducer';
import { ToolCard } from '../../src/feed/ToolCard';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The program's own window, where the desktop opens files; a suite without a window says so.
beforeEach(() => {
  window.location.hash = '#window=native';
});
afterEach(() => {
  window.location.hash = '';
});

beforeEach(() => {
  markdownRenders.clear();
  vi.mocked(invoke).mockImplementation(() => Promise.resolve(null));
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

function feed(items: FeedItem[], extra: Partial<FeedProps> = {}) {
  const props: FeedProps = {
    items,
    onAnswer: vi.fn(),
    workspace: '/home/me/work',
    session: 's1',
    pendingRels: new Set(),
    ...extra,
  };
  return { props, ...render(<Feed {...props} />) };
}

function step(fields: Partial<StepItem> = {}): StepItem {
  return {
    type: 'step',
    step: 1,
    text: '',
    reasoning: '',
    streaming: false,
    retries: [],
    tools: [],
    contextWindow: 0,
    estimatedInput: 0,
    compactionThreshold: 0,
    ...fields,
  };
}

function end(reason: string, files: RunFile[] = []): FeedItem {
  return { type: 'end', reason, review: 0, reviewRels: [], files, autoAccepted: 0, autoAcceptError: '' };
}

function card(entry: Partial<ToolEntry>, onAnswer = vi.fn()) {
  const full: ToolEntry = { id: 't1', tool: 'python', args: {}, status: 'ok', ...entry };
  const view = render(<ToolCard entry={full} onAnswer={onAnswer} />);
  return { onAnswer, view, root: view.container.firstElementChild as HTMLElement };
}

function openCard(root: HTMLElement) {
  fireEvent.click(root.querySelector('.tool-head')!);
}

describe('ToolCard', () => {
  it('asks with three buttons that answer by id, shows the body and never toggles', () => {
    const { onAnswer, root } = card({ id: 'call-7', status: 'ask', args: { code: 'print(1)' } });
    expect(root.className).toBe('tool ask');
    expect(root.querySelector('.ic')!.textContent).toBe('?');
    expect(root.querySelector('.ask')!.textContent).toContain('Разрешить этот вызов?');
    expect(root.querySelector('.tool-body')).not.toBeNull();
    fireEvent.click(screen.getByText('Разрешить'));
    fireEvent.click(screen.getByText('Всегда для «Python»'));
    fireEvent.click(screen.getByText('Запретить'));
    expect(onAnswer.mock.calls).toEqual([
      ['call-7', 'once'],
      ['call-7', 'always'],
      ['call-7', 'reject'],
    ]);
    expect(root.querySelector('.chev')!.textContent).toBe('▸');
  });

  it.each<[string, Partial<ToolEntry>, { labels: string[]; args?: string; code?: string }]>([
    ['python with only code shows no argument block', { tool: 'python', args: { code: 'x = 1' } }, { labels: ['код'], code: 'x = 1' }],
    [
      'python without code shows all its arguments',
      { tool: 'python', args: { timeout: 5 } },
      { labels: ['аргументы'], args: '{\n  "timeout": 5\n}' },
    ],
    [
      'write shows the rest as arguments and the content',
      { tool: 'write', args: { path: 'a.md', content: '# hi' }, output: 'ok' },
      { labels: ['аргументы', 'содержимое', 'результат'], args: '{\n  "path": "a.md"\n}', code: '# hi' },
    ],
    ['args given as a text shows its JSON form', { tool: 'read', args: 'raw {' }, { labels: ['аргументы'], args: '"raw {"' }],
    ['missing args show no argument block', { tool: 'read', args: undefined, output: '' }, { labels: ['результат'] }],
    ['a read keeps a code key among its arguments', { tool: 'read', args: { code: 1 } }, { labels: ['аргументы'], args: '{\n  "code": 1\n}' }],
  ])('%s', (_name, entry, expected) => {
    const { root } = card(entry);
    expect(root.querySelector('.tool-body')).toBeNull();
    openCard(root);
    expect(root.querySelector('.chev')!.textContent).toBe('▾');
    expect([...root.querySelectorAll('.lbl')].map((l) => l.textContent)).toEqual(expected.labels);
    if (expected.args !== undefined) expect(root.querySelector('.tool-args')!.textContent).toBe(expected.args);
    if (expected.code !== undefined) expect(root.querySelector('.tool-code code')!.textContent).toBe(expected.code);
  });

  it.each<[number | undefined, string | null]>([
    [undefined, null],
    [0, null],
    [999, '999 мс'],
    [12345, '12.3 с'],
  ])('duration of %s ms', (ms, text) => {
    const { root } = card({ ms });
    expect(root.querySelector('.ms')?.textContent ?? null).toBe(text);
  });

  it('heads with status icon, label and summary; unknown tools by name', () => {
    const { root } = card({ tool: 'fetcher', status: 'rejected', args: { u: 1 } });
    expect(root.className).toBe('tool rejected');
    expect(root.querySelector('.tool-head')!.textContent).toBe('⊘fetcher{"u":1}▸');
  });
});

describe('Feed items', () => {
  it('shows user messages, run lines, errors, auto accepts and end lines', () => {
    const { container } = feed([
      { type: 'user', text: 'line1\nline2', attachments: ['data/a.csv'], steer: true },
      { type: 'run', model: 'qwen', provider: 'ulvo', tools: ['read', 'python'], python: '', mode: 'plan' },
      { type: 'run', model: 'm', provider: 'x', tools: [], python: '', mode: 'odd' },
      { type: 'error', message: 'boom' },
      { type: 'auto_accept', files: ['a.txt', 'b.txt'] },
      { type: 'end', reason: 'done', review: 2, reviewRels: ['a.txt', 'b.txt'], files: [], autoAccepted: 1, autoAcceptError: 'disk full' },
      end('weird'),
    ]);
    expect(container.querySelector('.steer-note')!.textContent).toBe('↪ отправлено во время работы');
    expect(container.querySelector('.bubble')!.textContent).toBe('line1\nline2');
    expect(container.querySelector('.chip')!.textContent).toContain('data/a.csv');
    expect([...container.querySelectorAll('.muted.small')].map((e) => e.textContent)).toEqual([
      'План · qwen · инструменты: read, python',
      'odd · m · инструменты: ',
      '✓ Применено автоматически: a.txt, b.txt',
    ]);
    expect(container.querySelector('.msg.error')!.textContent).toBe('⚠ boom');
    const ends = container.querySelectorAll('.end');
    expect(ends[0].className).toBe('end done');
    expect(ends[0].textContent).toBe(
      'Готово · файлов на приёмке: 2 · применено автоматически: 1Авто-применение: disk full — файлы остались на приёмке',
    );
    expect(ends[1].textContent).toBe('weird');
  });

  it.each<[string, FeedItem[], boolean, number | null]>([
    ['no end item', [step()], true, null],
    ['done', [end('done')], true, null],
    ['empty', [end('empty')], true, null],
    ['stopped', [end('stopped')], true, 0],
    ['max_steps after other items', [end('max_steps'), step(), { type: 'error', message: 'x' }], true, 0],
    ['length', [end('length')], true, 0],
    ['error, only on the last end', [end('error'), end('error')], true, 1],
    ['an earlier continuable end', [end('stopped'), end('done')], true, null],
    ['no continue operation', [end('stopped')], false, null],
  ])('"Продолжить": %s', (_name, items, given, at) => {
    const onContinue = vi.fn();
    const { container } = feed(items, given ? { onContinue } : {});
    const buttons = screen.queryAllByText('Продолжить');
    expect(buttons.length).toBe(at === null ? 0 : 1);
    if (at !== null) {
      expect(container.querySelectorAll('.end')[at].contains(buttons[0])).toBe(true);
      fireEvent.click(buttons[0]);
      expect(onContinue).toHaveBeenCalledTimes(1);
    }
  });
});

describe('StepView', () => {
  it('heads with seconds, tokens and the grouped context', () => {
    const { container } = feed([
      step({
        step: 3,
        ms: 12345,
        usage: { total_tokens: 2048, prompt_tokens: 12345 },
        contextWindow: 128000,
        interrupted: true,
        retries: ['повтор 1: HTTP 500'],
        compaction: { before: 150000, after: 20000, fallback: false },
      }),
    ]);
    const head = container.querySelector('.step-head')!;
    expect(head.textContent).toBe('Шаг 3 · ↪ прервано перенаправлением · 12.3 с · 2048 ток. · Контекст 12\u00a0345 / 128\u00a0000');
    expect(head.querySelector('[title="Входные токены по данным провайдера"]')).not.toBeNull();
    expect(screen.getByText('↻ повтор 1: HTTP 500')).toBeTruthy();
    expect(container.querySelector('.step .muted')!.textContent).toBe('Контекст сжат · около 150\u00a0000 → 20\u00a0000 ток.');
  });

  it.each<[string, Partial<StepItem>, string]>([
    ['streaming', { streaming: true }, 'Шаг 1 · модель думает…'],
    ['streaming with reasoning only', { streaming: true, reasoning: 'хм' }, 'Шаг 1 · модель думает… · размышления модели'],
    ['streaming its answer', { streaming: true, text: 'Отв' }, 'Шаг 1 · модель отвечает…'],
    ['done with its answer', { streaming: false, text: 'Ответ' }, 'Шаг 1'],
    ['compacting', { streaming: true, compacting: true }, 'Шаг 1 · Сжимаю контекст…'],
    ['zero tokens, zero ms', { ms: 0, usage: { total_tokens: 0, prompt_tokens: 5 } }, 'Шаг 1 · 0.0 с'],
    ['no window', { usage: { prompt_tokens: 5 } }, 'Шаг 1'],
  ])('head when %s', (_name, fields, text) => {
    const { container } = feed([step(fields)]);
    expect(container.querySelector('.step-head')!.textContent).toBe(text);
  });

  it('toggles the reasoning and shows the fallback compaction', () => {
    const { container } = feed([step({ reasoning: 'thinking', text: 'answer', compaction: { before: 10, after: 5, fallback: true } })]);
    expect(container.querySelector('.reasoning')).toBeNull();
    fireEvent.click(screen.getByText('размышления модели'));
    expect(container.querySelector('.reasoning')!.textContent).toBe('thinking');
    fireEvent.click(screen.getByText('скрыть размышления'));
    expect(container.querySelector('.reasoning')).toBeNull();
    expect(screen.getByText('Контекст сокращён локально без резюме модели · около 10 → 5 ток.')).toBeTruthy();
    expect(container.querySelector('.markdown')!.textContent).toBe('answer');
  });

  it('re-renders only the streaming step when a delta arrives', () => {
    const events: SessionEvent[] = [
      { kind: 'step_start', step: 1 },
      { kind: 'assistant', text: 'first answer' },
      { kind: 'step_start', step: 2 },
      { kind: 'text_delta', text: 'sec' },
    ];
    const items = foldEvents(events);
    const { props, rerender } = feed(items);
    const next = foldEvents([...events, { kind: 'text_delta', text: 'ond' }]);
    rerender(<Feed {...props} items={[items[0], ...next.slice(1)]} />);
    expect(markdownRenders.get('first answer')).toBe(1);
    expect(markdownRenders.get('second')).toBe(1);
  });
});

describe('Feed windowing', () => {
  it('renders only the newest items of a long session', () => {
    const items: FeedItem[] = Array.from({ length: 1000 }, (_, i) => ({ type: 'error', message: `m${i}` }));
    const { container } = feed(items);
    const shown = container.querySelectorAll('.msg.error');
    expect(shown.length).toBeLessThan(200);
    expect(shown[shown.length - 1].textContent).toBe('⚠ m999');
    expect(container.querySelector('.feed-more')).not.toBeNull();
    // Reaching the top renders the next older page above.
    act(() => {
      fireEvent.scroll(container.querySelector('.feed')!);
    });
    const more = container.querySelectorAll('.msg.error');
    expect(more.length).toBeGreaterThan(shown.length);
    expect(more[more.length - 1].textContent).toBe('⚠ m999');
  });
});

describe('RunFiles', () => {
  const file = (rel: string, abs = `/s/${rel}`, target?: string): RunFile => ({ rel, abs, size: 2048, target });

  it('never offers to accept a legacy file', () => {
    const onAcceptFiles = vi.fn();
    feed([end('done', [file('a.txt', '/home/me/w/.kestrune/out/a.txt'), file('b.txt', '/w/.kestrune/out/b.txt')])], {
      pendingRels: new Set(['a.txt', 'b.txt']),
      onAcceptFiles,
    });
    expect(screen.queryByText('Принять')).toBeNull();
    expect(screen.queryByText(/Разрешить все/)).toBeNull();
  });

  it('accepts all pending files at once, or one by one', () => {
    const onAcceptFiles = vi.fn();
    feed([end('done', [file('a.txt'), file('b.txt'), file('c.txt')])], { pendingRels: new Set(['a.txt', 'c.txt']), onAcceptFiles });
    fireEvent.click(screen.getByText('Разрешить все (2)'));
    expect(onAcceptFiles).toHaveBeenLastCalledWith(['a.txt', 'c.txt']);
    const accept = screen.getAllByText('Принять');
    expect(accept.length).toBe(2);
    fireEvent.click(accept[1]);
    expect(onAcceptFiles).toHaveBeenLastCalledWith(['c.txt']);
  });

  it('offers only rejecting for a file the review list says can only be rejected', () => {
    const onAcceptFiles = vi.fn();
    const problem = 'канал, сокет или устройство, а не обычный файл — программа его не открывает, его можно только отклонить';
    const { container } = feed([end('done', [file('a.txt'), file('pipe'), file('b.txt')])], {
      pendingRels: new Set(['a.txt', 'pipe', 'b.txt']),
      reviewProblems: new Map([['pipe', problem]]),
      onAcceptFiles,
    });
    // "Accept all" leaves it out: it would stop there.
    fireEvent.click(screen.getByText('Разрешить все (2)'));
    expect(onAcceptFiles).toHaveBeenLastCalledWith(['a.txt', 'b.txt']);
    const cards = Array.from(container.querySelectorAll('.run-file')) as HTMLElement[];
    const buttons = cards.map((c) => within(c).getByText('Принять') as HTMLButtonElement);
    expect(buttons.map((b) => b.disabled)).toEqual([false, true, false]);
    expect(buttons[1].title).toBe('Можно только отклонить');
    expect(cards[1].textContent).toContain(problem);
    expect(cards[0].textContent).not.toContain(problem);
    fireEvent.click(buttons[1]);
    expect(onAcceptFiles).toHaveBeenCalledTimes(1);
  });

  it('offers no accept-all when only one file of the run can be accepted', () => {
    feed([end('done', [file('a.txt'), file('pipe')])], {
      pendingRels: new Set(['a.txt', 'pipe']),
      reviewProblems: new Map([['pipe', 'только отклонить']]),
      onAcceptFiles: vi.fn(),
    });
    expect(screen.queryByText(/Разрешить все/)).toBeNull();
  });

  it.each<[string, Set<string>, boolean, number, boolean]>([
    ['one pending file: no accept-all row', new Set(['a.txt']), true, 1, false],
    ['while the run goes no accept button', new Set(['a.txt', 'b.txt']), false, 0, false],
  ])('%s', (_name, pendingRels, canAccept, acceptButtons, acceptAll) => {
    feed([end('done', [file('a.txt'), file('b.txt')])], { pendingRels, onAcceptFiles: canAccept ? vi.fn() : undefined });
    expect(screen.queryAllByText('Принять').length).toBe(acceptButtons);
    expect(screen.queryByText(/Разрешить все/) !== null).toBe(acceptAll);
  });

  // Where the preview goes once the sandbox copy is gone: the destination the program named, else
  // the place file_abs names for the file now; never a path the page joins itself.
  it.each<[string, string | undefined, string | null]>([
    ['its destination', '/home/me/work/pics/Chart\\x20.PNG', null],
    ['the place the program names', undefined, '/home/me/work/pics/Chart\\x20.PNG'],
    ['nowhere when the program names none', undefined, null],
  ])('moves an image to %s once, then becomes gone', async (_name, target, named) => {
    vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'file_abs' && named !== null && args?.rel === 'pics/Chart\\x20.PNG' && args?.scope === 's1') return named;
      throw 'Файл не найден — возможно, его отклонили';
    });
    const rel = 'pics/Chart\\x20.PNG';
    const { container } = feed([end('done', [file(rel, '/s/pics/Chart\\x20.PNG', target)])]);
    const img = () => container.querySelector('.run-file img') as HTMLImageElement | null;
    expect(img()!.getAttribute('src')).toBe('asset:/s/pics/Chart\\x20.PNG');
    expect(container.querySelector('.run-file')!.className).toBe('run-file media');
    await act(async () => fireEvent.error(img()!));
    const next = target ?? named;
    if (next !== null) {
      expect(img()!.getAttribute('src')).toBe(`asset:${next}`);
      await act(async () => fireEvent.error(img()!));
    }
    expect(img()).toBeNull();
    const box = container.querySelector('.run-file')!;
    expect(box.className).toBe('run-file gone');
    expect(within(box as HTMLElement).getByRole('button').getAttribute('title')).toBe('Файла больше нет — возможно, его отклонили');
  });

  // Every address is previewed by the program's own abs of it, as given: a byte that is not UTF-8,
  // a backslash, white space at a name's end (the type read without it).
  it.each([
    ['pic\\xFF.png', 'img'],
    ['page\\xFF.html', 'iframe'],
    ['pic\\\\xFF.png', 'img'],
    ['pic\uFFFD.png', 'img'],
    ['pic.png\\x20', 'img'],
    ['pic.png\\xE3\\x80\\x80', 'img'],
    ['pic.png\\xFF', null],
  ])('previews %s by its own address as %s', async (rel, element) => {
    vi.mocked(invoke).mockImplementation(() => Promise.resolve(null));
    const abs = `/s/${rel}`;
    const { container } = feed([end('done', [file(rel, abs)])], {
      pendingRels: new Set([rel]),
      onAcceptFiles: vi.fn(),
    });
    const box = container.querySelector('.run-file') as HTMLElement;
    const shown = box.querySelector('img, iframe');
    expect(shown?.tagName.toLowerCase() ?? null).toBe(element);
    if (element !== null) expect(shown!.getAttribute('src')).toContain(`asset:${abs}`);
    await act(async () => fireEvent.click(within(box).getAllByRole('button')[0]));
    expect(invoke).toHaveBeenCalledWith('file_open', { rel, scope: 's1', listed: true });
  });

  it('opens a file in its scope and turns gone when that fails', async () => {
    vi.mocked(invoke).mockImplementation(() => Promise.reject('нет файла'));
    const { container } = feed([end('done', [file('out/report.docx', '/w/.kestrune/out/report.docx')])]);
    const button = within(container.querySelector('.run-file') as HTMLElement).getByRole('button');
    expect(button.getAttribute('title')).toBe('out/report.docx · 2.0 КБ — открыть, ПКМ — меню');
    expect(button.textContent).toBe(' report.docx · 2.0 КБ');
    await act(async () => fireEvent.click(button));
    // A file that does not wait in the session's review is named by its path: only a waiting one by
    // its review address, which the back-end takes for exactly that waiting copy.
    expect(invoke).toHaveBeenCalledWith('file_open', { rel: 'out/report.docx', scope: '@legacy' });
    expect(container.querySelector('.run-file')!.className).toBe('run-file gone');
  });

  it('without a window shows the file in the page viewer instead of asking the desktop', async () => {
    window.location.hash = '#token=t';
    vi.mocked(invoke).mockImplementation(async (cmd: string, args?: unknown) => {
      if (cmd === 'file_text') return `# отчёт из ${(args as { scope: string }).scope}`;
      throw `нет команды ${cmd}`;
    });
    const { container } = feed([end('done', [file('out/report.md', '/w/.kestrune/sessions/s/out/report.md')])]);
    const button = within(container.querySelector('.run-file') as HTMLElement).getByRole('button');
    await act(async () => fireEvent.click(button));
    expect(invoke).not.toHaveBeenCalledWith('file_open', expect.anything());
    const viewer = screen.getByRole('dialog', { name: 'report.md' });
    expect(viewer.querySelector('.viewer-text')!.textContent).toBe('# отчёт из s1');
    expect(container.querySelector('.run-file')!.className).toBe('run-file');
  });
});
