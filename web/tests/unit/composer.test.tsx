import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return {
    ...real,
    invoke: vi.fn(),
    invokeBytes: vi.fn(),
    listen: vi.fn(),
    appWindow: { ...real.appWindow, onEvent: vi.fn() },
  };
});

import { appWindow, invoke, invokeBytes } from '../../src/bridge';
import { Composer } from '../../src/composer/Composer';
import { continuePrompt, pastedFileName, pastedImageName, withAttachments } from '../../src/composer/drafts';
import { PASTE_PROGRESS_DELAY_MS } from '../../src/composer/pasteProgress';
import { PASTE_LIMIT } from '../../src/composer/pastedBytes';
import { DISCONNECTED_REFUSAL, PREPARING_REFUSAL, useComposer } from '../../src/composer/useComposer';
import { ProjectNamesContext, projectNames } from '../../src/feed/projectNames';
import type { QueueItem } from '../../src/status';
import { NO_WORKSPACE } from '../../src/workspaceRefused';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Pending {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

// Every command waits until the test answers it, except get_status, which the composer only
// fires and forgets.
let calls: Pending[];
let windowListener: ((payload: unknown) => void) | null;

beforeEach(() => {
  calls = [];
  windowListener = null;
  vi.mocked(invoke).mockImplementation(
    (cmd: string, args?: Record<string, unknown>) =>
      new Promise((resolve, reject) => {
        if (cmd === 'get_status') return;
        calls.push({ cmd, args, resolve, reject });
      }),
  );
  // Bytes sent as the body are recorded like any call, with the body as `data`.
  vi.mocked(invokeBytes).mockImplementation(
    (cmd: string, args: Record<string, unknown>, bytes: Blob) =>
      new Promise((resolve, reject) => calls.push({ cmd, args: { ...args, data: bytes }, resolve, reject })),
  );
  vi.mocked(appWindow.onEvent).mockImplementation(async (cb) => {
    windowListener = cb as (payload: unknown) => void;
    return () => {
      windowListener = null;
    };
  });
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

interface HarnessProps {
  session?: string;
  workspace?: string | null;
  preparing?: boolean;
  disconnected?: boolean;
  workspaceGone?: boolean;
  running?: boolean;
  queue?: QueueItem[];
  initialMode?: string;
}

let exposed: ReturnType<typeof useComposer>;

function Harness(p: HarnessProps) {
  const composer = useComposer({
    session: p.session ?? 'A',
    workspace: p.workspace === undefined ? '/w' : p.workspace,
    preparing: p.preparing ?? false,
    disconnected: p.disconnected ?? false,
    workspaceGone: p.workspaceGone ?? false,
    initialMode: p.initialMode ?? 'agent',
    refreshStatus: () => invoke('get_status'),
  });
  exposed = composer;
  return (
    <Composer
      composer={composer}
      preparing={p.preparing ?? false}
      pct={40}
      disconnected={p.disconnected ?? false}
      running={p.running ?? false}
      stopping={false}
      queue={p.queue ?? []}
    />
  );
}

function textArea(): HTMLTextAreaElement {
  return screen.getByPlaceholderText('Задача… Перетащите файлы сюда или нажмите скрепку') as HTMLTextAreaElement;
}

function type(text: string) {
  fireEvent.change(textArea(), { target: { value: text } });
}

async function settle() {
  await act(async () => {
    await Promise.resolve();
  });
}

async function answer(cmd: string, value: unknown) {
  const i = calls.findIndex((c) => c.cmd === cmd);
  expect(i, `no pending ${cmd}`).toBeGreaterThanOrEqual(0);
  const [call] = calls.splice(i, 1);
  await act(async () => call.resolve(value));
  return call;
}

/** The error line comes after the disconnected notice, so it is the last of the red lines. */
function errorLine(): string | null {
  const lines = [...document.querySelectorAll('.composer > .hint.err')];
  const disconnected = 'Папка этой сессии отключена. История доступна;';
  const own = lines.filter((l) => !l.textContent!.startsWith(disconnected));
  return own.length > 0 ? own[own.length - 1].textContent : null;
}

describe('pasted file names', () => {
  const at = new Date(2026, 0, 5, 7, 8, 9);
  it.each([
    ['image/png', 'скриншот 2026-01-05 07-08-09.png'],
    ['image/jpeg', 'скриншот 2026-01-05 07-08-09.jpg'],
    ['image/webp', 'скриншот 2026-01-05 07-08-09.webp'],
    ['image/gif', 'скриншот 2026-01-05 07-08-09.gif'],
    ['image/bmp', 'скриншот 2026-01-05 07-08-09.png'],
    ['', 'скриншот 2026-01-05 07-08-09.png'],
  ])('%s gives %s', (mime, name) => {
    expect(pastedImageName(mime, at)).toBe(name);
  });

  it.each([
    ['image.png', 'image/jpeg', 'скриншот 2026-01-05 07-08-09.jpg'],
    ['', 'image/png', 'скриншот 2026-01-05 07-08-09.png'],
    ['photo.png', 'image/png', 'photo.png'],
  ])('a file named %j of type %s is imported as %s', (name, mime, expected) => {
    expect(pastedFileName(name, mime, at)).toBe(expected);
  });

  it('keeps each attached path once, in order of addition', () => {
    const draft = withAttachments({ text: '', attachments: ['a.csv'] }, ['b.csv', 'a.csv', 'b.csv']);
    expect(draft.attachments).toEqual(['a.csv', 'b.csv']);
  });
});

describe('sending', () => {
  it('does nothing for white space only', async () => {
    render(<Harness />);
    type('  \n\t ');
    fireEvent.keyDown(textArea(), { key: 'Enter' });
    await settle();
    expect(calls).toEqual([]);
    expect(document.querySelector('.hint.err')).toBeNull();
  });

  it('sends the trimmed text with the attachments and the chosen mode on Enter, then empties the draft', async () => {
    render(<Harness initialMode="plan" />);
    await act(async () => windowListener!({ type: 'drop', paths: ['/tmp/a.csv'] }));
    await answer('import_files', { files: ['inbox/a.csv'], errors: [] });
    type('  Сделай отчёт \n');
    fireEvent.keyDown(textArea(), { key: 'Enter' });
    const run = await answer('agent_run', null);
    expect(run.args).toEqual({ task: 'Сделай отчёт', attachments: ['inbox/a.csv'], mode: 'plan' });
    expect(textArea().value).toBe('');
    expect(document.querySelector('.chip')).toBeNull();
  });

  it('a second Enter before the answer does not send the message twice', async () => {
    render(<Harness />);
    type('Сделай отчёт');
    fireEvent.keyDown(textArea(), { key: 'Enter' });
    fireEvent.keyDown(textArea(), { key: 'Enter' });
    await settle();
    expect(calls.filter((c) => c.cmd === 'agent_run')).toHaveLength(1);
    await answer('agent_run', null);
    expect(textArea().value).toBe('');
  });

  it('Shift+Enter does not send', async () => {
    render(<Harness />);
    type('первая строка');
    const notPrevented = fireEvent.keyDown(textArea(), { key: 'Enter', shiftKey: true });
    await settle();
    expect(notPrevented).toBe(true);
    expect(calls).toEqual([]);
    const prevented = !fireEvent.keyDown(textArea(), { key: 'Enter' });
    expect(prevented).toBe(true);
    expect(calls.map((c) => c.cmd)).toEqual(['agent_run']);
  });

  it.each([
    ['preparing', { preparing: true }, PREPARING_REFUSAL],
    ['disconnected', { disconnected: true }, DISCONNECTED_REFUSAL],
    ['disconnected and preparing', { disconnected: true, preparing: true }, DISCONNECTED_REFUSAL],
  ])('refuses while %s and keeps the draft', async (_name, flags, refusal) => {
    const { rerender } = render(<Harness />);
    type('задача');
    rerender(<Harness {...flags} />);
    await act(async () => {
      await exposed.send();
    });
    expect(calls).toEqual([]);
    expect(errorLine()).toBe(refusal);
    expect(textArea().value).toBe('задача');
    expect(textArea().disabled).toBe(true);
  });

  it('a failing run shows its text unchanged and keeps the draft', async () => {
    render(<Harness />);
    type('задача');
    fireEvent.click(screen.getByRole('button', { name: 'Отправить' }));
    await settle();
    const i = calls.findIndex((c) => c.cmd === 'agent_run');
    await act(async () => calls[i].reject('Модель не настроена'));
    expect(errorLine()).toBe('Модель не настроена');
    expect(textArea().value).toBe('задача');
  });

  it('names the gone workspace in place of the back-end refusal, and drops it once the folder is back', async () => {
    const { rerender } = render(<Harness />);
    type('задача');
    fireEvent.keyDown(textArea(), { key: 'Enter' });
    await settle();
    const i = calls.findIndex((c) => c.cmd === 'agent_run');
    await act(async () => calls[i].reject(NO_WORKSPACE));
    expect(errorLine()).toBe(NO_WORKSPACE);
    rerender(<Harness workspaceGone />);
    expect(errorLine()).toBe('Рабочая папка не найдена');
    expect(textArea().value).toBe('задача');
    rerender(<Harness />);
    await settle();
    expect(errorLine()).toBeNull();
    expect(textArea().value).toBe('задача');
  });

  it.each([
    ['after its answer', false, '', 'задача'],
    ['after its answer, after what was typed since', false, 'новое', 'новое\n\nзадача'],
    ['before its answer', true, '', 'задача'],
  ])('a message a run did not store comes back to the draft %s', async (_name, early, typed, want) => {
    render(<Harness />);
    type('задача');
    fireEvent.keyDown(textArea(), { key: 'Enter' });
    await settle();
    if (early) act(() => exposed.giveBack('A', 'задача', ['inbox/a.csv']));
    await answer('agent_run', { queued: false });
    if (typed !== '') type(typed);
    if (!early) act(() => exposed.giveBack('A', 'задача', ['inbox/a.csv']));
    expect(textArea().value).toBe(want);
    expect(exposed.draft.attachments).toEqual(['inbox/a.csv']);
  });

  it('continue sends the fixed prompt without attachments', async () => {
    render(<Harness />);
    await act(async () => {
      void exposed.runContinue();
    });
    expect(calls[0].args).toEqual({ task: continuePrompt, attachments: [], mode: 'agent' });
  });

  it.each([
    ['Отправить', false],
    ['В очередь', true],
  ])('after "%s" the focus goes to the text area, not to the page', async (name, running) => {
    render(<Harness running={running} />);
    type('задача');
    const button = screen.getByRole('button', { name }) as HTMLButtonElement;
    button.focus();
    fireEvent.click(button);
    await answer('agent_run', { queued: running });
    expect(button.disabled).toBe(true);
    expect(document.activeElement).toBe(textArea());
  });
});

describe('a text that a widget put into the composer', () => {
  it('names the widget, focuses the send button and starts nothing; the note goes with the text', async () => {
    const { rerender } = render(<Harness session="A" />);
    await act(async () => exposed.putText('Построй график', 'out/report.html'));
    const note = () => document.querySelector('.composer-origin')?.textContent ?? null;
    expect(textArea().value).toBe('Построй график');
    expect(note()).toBe('Текст от виджета «out/report.html» — проверьте и отправьте');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Отправить' }));
    expect(calls).toEqual([]);

    // Another session's draft is the user's own.
    rerender(<Harness session="B" />);
    expect(note()).toBeNull();
    rerender(<Harness session="A" />);
    expect(note()).toBe('Текст от виджета «out/report.html» — проверьте и отправьте');

    fireEvent.click(screen.getByRole('button', { name: 'Отправить' }));
    await answer('agent_run', { queued: false });
    expect(note()).toBeNull();
    type('новая задача');
    expect(note()).toBeNull();
  });

  it.each([
    ['after the typed text, on a paragraph of its own', 'моя задача  ', 'моя задача\n\nПострой график'],
    ['the same text again adds nothing', 'моя задача\n\nПострой график', 'моя задача\n\nПострой график'],
    ['blanks alone are no draft', ' \n ', 'Построй график'],
  ])('a widget text never replaces the typed draft: %s', async (_, typed, expected) => {
    const { rerender } = render(<Harness session="A" />);
    type(typed);
    rerender(<Harness session="B" />);
    type('для B');
    rerender(<Harness session="A" />);
    await act(async () => exposed.putText('Построй график', 'w.html'));
    expect(textArea().value).toBe(expected);
    rerender(<Harness session="B" />);
    expect(textArea().value).toBe('для B');
  });

  it('an emptied draft drops the note', async () => {
    render(<Harness />);
    await act(async () => exposed.putText('Построй график', 'w.html'));
    type('');
    expect(document.querySelector('.composer-origin')).toBeNull();
  });
});

describe('drafts per session', () => {
  it('keeps each session draft across switches and drops all on a workspace change', async () => {
    const { rerender } = render(<Harness session="A" />);
    type('для A');
    rerender(<Harness session="B" />);
    expect(textArea().value).toBe('');
    type('для B');
    rerender(<Harness session="A" />);
    expect(textArea().value).toBe('для A');
    rerender(<Harness session="A" workspace="/other" />);
    expect(textArea().value).toBe('');
    rerender(<Harness session="B" workspace="/other" />);
    expect(textArea().value).toBe('');
  });

  it.each([
    ['the same session', 'A', 'для A'],
    ['another session without a draft', 'C', 'для A'],
  ])('keeps them when the workspace was gone and is chosen again (%s)', async (_name, next, shown) => {
    const { rerender } = render(<Harness session="A" />);
    type('для A');
    rerender(<Harness session="A" workspaceGone />);
    expect(textArea().value).toBe('для A');
    rerender(<Harness session={next} workspace="/found" />);
    await settle();
    expect(textArea().value).toBe(shown);
  });

  it('after a send from A, switching to B before the answer keeps B and empties A', async () => {
    const { rerender } = render(<Harness session="B" />);
    type('черновик B');
    rerender(<Harness session="A" />);
    type('задача A');
    fireEvent.keyDown(textArea(), { key: 'Enter' });
    rerender(<Harness session="B" />);
    await answer('agent_run', null);
    expect(textArea().value).toBe('черновик B');
    rerender(<Harness session="A" />);
    expect(textArea().value).toBe('');
  });

  it('the same path attached twice shows one chip; per-file errors are listed one per line', async () => {
    render(<Harness />);
    fireEvent.click(screen.getByRole('button', { name: 'Приложить файл' }));
    await answer('pick_file', '/home/me/data.csv');
    await answer('import_files', { files: ['inbox/data.csv'], errors: [] });
    await act(async () => windowListener!({ type: 'drop', paths: ['/home/me/data.csv', '/home/me/dir'] }));
    await answer('import_files', { files: ['inbox/data.csv'], errors: ['dir — это папка', 'x — нет доступа'] });
    expect([...document.querySelectorAll('.chip')].map((c) => c.textContent)).toEqual([' inbox/data.csv×']);
    expect(errorLine()).toBe('dir — это папка\nx — нет доступа');
  });

  it('a connected folder’s file shows the folder’s name and the file’s name; the run gets the path it knows', async () => {
    const id = 'p-ce641f1bbecf5fe82a7d0c11';
    const names = projectNames(new Map([[id, '/home/me/Проект Гамма']]));
    render(
      <ProjectNamesContext.Provider value={names}>
        <Harness />
      </ProjectNamesContext.Provider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Приложить файл' }));
    await answer('pick_file', '/home/me/Проект Гамма/docs/notes.md');
    await answer('import_files', { files: [`@projects/${id}/docs/notes.md`], errors: [] });
    const chip = document.querySelector('.chip') as HTMLElement;
    expect(chip.textContent).toBe(' Проект Гамма/docs/notes.md×');
    expect(chip.title).toBe('Проект Гамма/docs/notes.md');
    expect(screen.getByRole('button', { name: 'Убрать Проект Гамма/docs/notes.md' })).toBeTruthy();
    type('Прочитай');
    fireEvent.keyDown(textArea(), { key: 'Enter' });
    const run = await answer('agent_run', null);
    expect(run.args).toMatchObject({ attachments: [`@projects/${id}/docs/notes.md`] });
  });

  it('an import answer that arrives after the workspace changed is ignored', async () => {
    const { rerender } = render(<Harness />);
    await act(async () => windowListener!({ type: 'drop', paths: ['/home/me/a.csv'] }));
    rerender(<Harness workspace="/other" />);
    await answer('import_files', { files: ['inbox/a.csv'], errors: ['b — ошибка'] });
    expect(document.querySelector('.chip')).toBeNull();
    expect(errorLine()).toBeNull();
  });

  it('a drop flag draws the hint until the drop', async () => {
    render(<Harness />);
    await act(async () => windowListener!({ type: 'enter' }));
    expect(screen.getByRole('status').textContent).toBe('Отпустите, чтобы приложить файлы');
    await act(async () => windowListener!({ type: 'drop', paths: [] }));
    expect(screen.queryByRole('status')).toBeNull();
    expect(calls).toEqual([]);
  });
});

describe('pasting files', () => {
  afterEach(() => vi.useRealTimers());

  function paste(...files: File[]) {
    const clipboardData = { files, getData: () => '', types: ['Files'] };
    fireEvent.paste(textArea(), { clipboardData });
  }
  const progressLine = () => document.querySelector('.paste-progress')?.textContent ?? null;

  it('sends each file as it is and shows a progress line once one takes more than a moment', async () => {
    vi.useFakeTimers();
    render(<Harness />);
    const big = new File([new Uint8Array(3 * 1024 * 1024)], 'отчёт.pdf');
    const quick = new File(['hi'], 'image.png', { type: 'image/png' });
    paste(big, quick);
    await settle();
    expect(calls.map((c) => [c.cmd, c.args?.name])).toEqual([['import_bytes', 'отчёт.pdf']]);
    expect(calls[0].args?.data).toBe(big);
    await act(async () => vi.advanceTimersByTime(PASTE_PROGRESS_DELAY_MS - 1));
    expect(progressLine()).toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(progressLine()).toBe('Вставляется «отчёт.pdf» (3.0 МБ)…');
    expect(screen.getByRole('status').textContent).toBe('Вставляется «отчёт.pdf» (3.0 МБ)…');

    await answer('import_bytes', 'inbox/отчёт.pdf');
    expect(progressLine()).toBeNull();
    // The next file, answered within the moment, never shows a line.
    expect(calls[0].args?.name).toMatch(/^скриншот .*\.png$/);
    await act(async () => vi.advanceTimersByTime(PASTE_PROGRESS_DELAY_MS - 1));
    await answer('import_bytes', 'inbox/s.png');
    await act(async () => vi.advanceTimersByTime(PASTE_PROGRESS_DELAY_MS));
    expect(progressLine()).toBeNull();
    expect([...document.querySelectorAll('.chip')].map((c) => c.getAttribute('title'))).toEqual(['inbox/отчёт.pdf', 'inbox/s.png']);
  });

  it('a file over the limit is refused at once from its size, unread, with the back-end text; the next is still tried', async () => {
    render(<Harness />);
    const huge = new File([], 'huge.bin');
    Object.defineProperty(huge, 'size', { value: PASTE_LIMIT + 1 });
    paste(huge, new File(['x'], 'x.txt'));
    await settle();
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([['import_bytes', { name: 'huge.bin', data: '', size: PASTE_LIMIT + 1 }]]);
    expect(invokeBytes).not.toHaveBeenCalled();
    const refusal = 'Файл больше 64 МБ — приложите его кнопкой со скрепкой';
    await act(async () => calls.shift()!.reject(refusal));
    expect(errorLine()).toBe(refusal);
    expect(progressLine()).toBeNull();
    await answer('import_bytes', 'inbox/x.txt');
    expect(document.querySelector('.chip')?.getAttribute('title')).toBe('inbox/x.txt');
    // A new paste empties the old failure's line.
    paste(new File(['y'], 'y.txt'));
    await settle();
    expect(errorLine()).toBeNull();
  });
});

describe('the queue box and the run buttons', () => {
  const queue: QueueItem[] = [
    { id: 'q1', text: 'первое сообщение', attachments: ['a.csv', 'b.csv'], mode: 'agent', steer: true },
    { id: 'q2', text: 'второе', attachments: [], mode: 'agent', steer: false },
  ];

  it('shows a redirected item disabled while its remove stays usable', async () => {
    render(<Harness running queue={queue} />);
    expect(screen.getByRole('region', { name: 'Очередь сообщений' })).toBeTruthy();
    expect(document.querySelector('.queue-toggle')!.textContent).toContain('В очереди · 2 — агент получит их по порядку');
    const rows = [...document.querySelectorAll('.queue-item')];
    expect(rows.map((r) => r.className)).toEqual(['queue-item steer', 'queue-item']);
    const redirected = screen.getByRole('button', { name: 'Перенаправлено…' }) as HTMLButtonElement;
    expect(redirected.disabled).toBe(true);
    expect(rows[0].textContent).toContain('📎 2');
    const removes = screen.getAllByRole('button', { name: 'Убрать из очереди' }) as HTMLButtonElement[];
    expect(removes[0].disabled).toBe(false);
    fireEvent.click(removes[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Перенаправить' }));
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['queue_remove', { id: 'q1' }],
      ['queue_redirect', { id: 'q2' }],
    ]);
    fireEvent.click(document.querySelector('.queue-toggle')!);
    expect((document.getElementById('queue-items') as HTMLElement).hidden).toBe(true);
  });

  describe('once nothing runs', () => {
    const waiting: QueueItem[] = [
      { id: 'q1', text: 'первое сообщение', attachments: ['a.csv', 'b.csv'], mode: 'plan', steer: true },
      { id: 'q2', text: 'второе', attachments: [], mode: 'agent', steer: false },
    ];

    it('offers only sending an item now or removing it', () => {
      render(<Harness queue={waiting} />);
      expect(document.querySelector('.queue-toggle')!.textContent).toBe('›В очереди · 2 — агент сейчас не работает');
      expect(screen.queryByRole('button', { name: /Перенаправ/ })).toBeNull();
      const rows = [...document.querySelectorAll('.queue-item')];
      expect(rows.map((r) => [...r.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]))).toEqual([
        [
          ['Отправить сейчас', false],
          ['×', false],
        ],
        [
          ['Отправить сейчас', false],
          ['×', false],
        ],
      ]);
    });

    it('sends an item now: it leaves the queue first, then runs with its own text, files and mode', async () => {
      render(<Harness queue={waiting} initialMode="auto" />);
      fireEvent.click(screen.getAllByRole('button', { name: 'Отправить сейчас' })[0]);
      // A second click while the first is on its way sends nothing more.
      fireEvent.click(screen.getAllByRole('button', { name: 'Отправить сейчас' })[0]);
      await settle();
      expect(calls.map((c) => [c.cmd, c.args])).toEqual([['queue_remove', { id: 'q1' }]]);
      await answer('queue_remove', [waiting[1]]);
      expect(calls.map((c) => [c.cmd, c.args])).toEqual([
        ['agent_run', { task: 'первое сообщение', attachments: ['a.csv', 'b.csv'], mode: 'plan' }],
      ]);
      await answer('agent_run', { queued: false });
      expect(errorLine()).toBeNull();
      expect(textArea().value).toBe('');
    });

    it('a refused run puts the message into the draft instead of losing it', async () => {
      render(<Harness queue={waiting} />);
      type('моё');
      fireEvent.click(screen.getAllByRole('button', { name: 'Отправить сейчас' })[0]);
      await answer('queue_remove', [waiting[1]]);
      await act(async () => calls.find((c) => c.cmd === 'agent_run')!.reject('проект не подключён: p1'));
      expect(errorLine()).toBe('проект не подключён: p1');
      expect(textArea().value).toBe('моё\n\nпервое сообщение');
      expect([...document.querySelectorAll('.composer .chip')].map((c) => c.textContent!.replace(/×$/, '').trim())).toEqual([
        'a.csv',
        'b.csv',
      ]);
    });

    it('a failed removal starts nothing', async () => {
      render(<Harness queue={waiting} />);
      fireEvent.click(screen.getAllByRole('button', { name: 'Отправить сейчас' })[1]);
      await settle();
      await act(async () => calls.find((c) => c.cmd === 'queue_remove')!.reject('Нет такого сообщения в очереди'));
      expect(errorLine()).toBe('Нет такого сообщения в очереди');
      expect(calls.filter((c) => c.cmd === 'agent_run')).toEqual([]);
    });

    it.each([
      ['disconnected', { disconnected: true }, DISCONNECTED_REFUSAL],
      ['preparing', { preparing: true }, PREPARING_REFUSAL],
    ])('while %s it refuses before touching the queue', async (_name, flags, refusal) => {
      render(<Harness queue={waiting} {...flags} />);
      fireEvent.click(screen.getAllByRole('button', { name: 'Отправить сейчас' })[0]);
      await settle();
      expect(calls).toEqual([]);
      expect(errorLine()).toBe(refusal);
    });
  });

  it('offers "В очередь" and stop while the session runs, "Подготовка…" while preparing', () => {
    const { rerender } = render(<Harness running />);
    type('ещё');
    expect((screen.getByRole('button', { name: 'В очередь' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Остановить агента' }));
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([['agent_stop', { session: null }]]);
    rerender(<Harness preparing />);
    expect((screen.getByRole('button', { name: 'Подготовка…' }) as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelector('.preparing')!.textContent).toBe(
      '!Kestrune ещё не готовРаспаковывается Python — 40%. Первый запуск может занять несколько минут.',
    );
  });
});
