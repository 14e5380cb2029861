import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), toAssetUrl: (path: string) => `http://127.0.0.1:9/t${path}` };
});

import { invoke } from '../../src/bridge';
import { MarkdownView } from '../../src/content/MarkdownView';
import { MarkdownFilesContext, useAnswerIdPrefix, workspaceRel, type MarkdownFiles } from '../../src/content/markdownLinks';

let abs: Record<string, string>;
beforeEach(() => {
  abs = {};
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    const rel = String(args?.rel);
    if (cmd === 'file_abs' && rel in abs) return abs[rel];
    throw 'Файл не найден — возможно, его отклонили';
  });
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

function inFeed(content: string, files: MarkdownFiles) {
  return render(
    <MarkdownFilesContext.Provider value={files}>
      <MarkdownView content={content} />
    </MarkdownFilesContext.Provider>,
  ).container;
}

describe('workspaceRel', () => {
  it.each([
    ['report.md', 'report.md'],
    ['./out/chart.png', 'out/chart.png'],
    ['out/../report.md', 'report.md'],
    ['%D0%BE%D1%82%D1%87%D1%91%D1%82.md', 'отчёт.md'],
    ['data/a.csv?x=1#top', 'data/a.csv'],
    ['@projects/p1/notes.txt', '@projects/p1/notes.txt'],
    // Never out of the workspace, never a rooted path, never a web address or a fragment.
    ['../secret.txt', null],
    ['out/../../secret.txt', null],
    ['/etc/passwd', null],
    ['//evil.example/x.png', null],
    ['\\\\server\\share\\x', null],
    ['https://example.org/a.png', null],
    ['mailto:me@example.org', null],
    ['#fn-1', null],
    ['', null],
    ['.', null],
    ['%E0%A4%A', null],
    // The shown form's escapes reach the program as written: `\\` a backslash of a name, `\xHH` a
    // byte (either case); any other backslash separates folders, as the program reads it.
    ['a\\xFF.txt', 'a\\xFF.txt'],
    ['a\\xff.txt', 'a\\xFF.txt'],
    ['a%5CxFF.txt', 'a\\xFF.txt'],
    ['a\\\\b.txt', 'a\\\\b.txt'],
    ['a%5C%5Cb.txt', 'a\\\\b.txt'],
    ['a\\b.txt', 'a/b.txt'],
    ['out\\..\\r.md', 'r.md'],
    ['..\\secret.txt', null],
    // A percent escape is the name's own text: white space at a name's end, a control character and
    // a byte that is not UTF-8 go escaped, so that no path rule trims or misreads them.
    ['%20notes.txt', '\\x20notes.txt'],
    ['d/notes.txt%20', 'd/notes.txt\\x20'],
    ['d%09/%E3%80%80x%C2%A0', 'd\\x09/\\xE3\\x80\\x80x\\xC2\\xA0'],
    ['a%20b.txt', 'a b.txt'],
    ['a%FF.txt', 'a\\xFF.txt'],
    ['a%E0%A4.txt', 'a\\xE0\\xA4.txt'],
    ['a%0A.txt', 'a\\x0A.txt'],
    ['%20', '\\x20'],
    ['%2e%2e/x.txt', null],
    // A NUL, however written, ends no path here.
    ['a%00.txt', null],
    ['a\\x00.txt', null],
    ['a%5Cx00.txt', null],
  ])('%s → %s', (href, rel) => {
    expect(workspaceRel(href)).toBe(rel);
  });
});

describe('file links of an answer', () => {
  // As the model wrote them, through the renderer (whole or streamed): Markdown's own escapes of
  // punctuation hold, but a backslash's pair stays the shown form's backslash.
  // A definition makes a streamed text drawn whole; without one it is drawn by its blocks' trees.
  const blocks = '[a](a\\xFF.txt) [b](a\\\\b.txt)\n\n- [c](%20notes.txt) [d](a\\(1\\).txt)\n\n> [e](<x y\\\\z.md>) [f](a\\b.txt)\n\n';
  it.each([
    [blocks + '[g](q\\\\r.txt)\n', false],
    [blocks + '[g](q\\\\r.txt)\n', true],
    [blocks + '[g][r]\n\n[r]: q\\\\r.txt\n', false],
    [blocks + '[g][r]\n\n[r]: q\\\\r.txt\n', true],
  ])('reach the program as written: %j (streamed: %s)', (text, streaming) => {
    const view = vi.fn();
    const { container } = render(
      <MarkdownFilesContext.Provider value={{ scope: 's1', view }}>
        <MarkdownView content={text} streaming={streaming} />
      </MarkdownFilesContext.Provider>,
    );
    for (const link of container.querySelectorAll('a')) fireEvent.click(link);
    expect(view.mock.calls.map(([rel]) => rel)).toEqual([
      'a\\xFF.txt',
      'a\\\\b.txt',
      '\\x20notes.txt',
      'a(1).txt',
      'x y\\\\z.md',
      'a/b.txt',
      'q\\\\r.txt',
    ]);
  });

  it('opens a workspace file in the viewer instead of a new tab', () => {
    const view = vi.fn();
    const container = inFeed('См. [отчёт](report.md) и [сайт](https://example.org).', { scope: 's1', view });
    const [file, site] = [...container.querySelectorAll('a')];
    expect(file.getAttribute('target')).toBeNull();
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    file.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(view).toHaveBeenCalledWith('report.md');
    expect(site.getAttribute('target')).toBe('_blank');
  });

  it('leaves a link that climbs out of the workspace a plain web link', () => {
    const view = vi.fn();
    const container = inFeed('[тайна](../../etc/passwd)', { scope: 's1', view });
    const link = container.querySelector('a')!;
    fireEvent.click(link);
    expect(view).not.toHaveBeenCalled();
    expect(link.getAttribute('target')).toBe('_blank');
  });

  it('loads an image of the workspace through the preview listener, looked up in the session', async () => {
    abs['out/chart.png'] = '/home/u/work/.kestrune/sessions/s1/sandbox/out/chart.png';
    const container = inFeed('![график](out/chart.png)', { scope: 's1', view: vi.fn() });
    await act(async () => {});
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_abs', { rel: 'out/chart.png', scope: 's1' });
    const img = container.querySelector('img')!;
    expect(img.getAttribute('src')).toBe('http://127.0.0.1:9/t/home/u/work/.kestrune/sessions/s1/sandbox/out/chart.png');
    expect(img.getAttribute('alt')).toBe('график');
  });

  it('shows the alternative text of an image the back-end cannot find', async () => {
    const container = inFeed('![нет такого](gone.png)', { scope: 's1', view: vi.fn() });
    await act(async () => {});
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toBe('нет такого');
  });
});

describe('footnotes', () => {
  const text = 'Текст[^1] и ещё[^2].\n\n[^1]: Первое.\n[^2]: Второе.\n';

  it('speaks Russian and keeps its links inside the page', () => {
    const container = render(<MarkdownView content={text} />).container;
    const section = container.querySelector('section.footnotes')!;
    expect(section.querySelector('h2')?.textContent).toBe('Примечания');
    const back = [...section.querySelectorAll('a[data-footnote-backref]')].map((a) => a.getAttribute('aria-label'));
    expect(back).toEqual(['Вернуться к ссылке 1', 'Вернуться к ссылке 2']);
    for (const a of container.querySelectorAll('a')) expect(a.getAttribute('target')).toBeNull();
  });

  // An answer as the feed shows it: with an id prefix of its own.
  function Answer() {
    return <MarkdownView content={text} idPrefix={useAnswerIdPrefix()} />;
  }

  it('keeps ids unique among answers and moves within its own answer', () => {
    const container = render(
      <>
        <Answer />
        <Answer />
      </>,
    ).container;
    const ids = [...container.querySelectorAll('[id]')].map((el) => el.id);
    expect(ids.length).toBe(2 * 5); // two references, two notes and the heading in each answer
    expect(new Set(ids).size).toBe(ids.length);
    for (const el of container.querySelectorAll('[aria-describedby]')) {
      expect(ids).toContain(el.getAttribute('aria-describedby'));
    }

    const second = container.querySelectorAll('.markdown')[1];
    const ref = second.querySelector<HTMLAnchorElement>('a[data-footnote-ref]')!;
    const note = second.querySelector<HTMLElement>(`[id="${ref.getAttribute('href')!.slice(1)}"]`)!;
    const scrolled = vi.fn();
    note.scrollIntoView = scrolled;
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    ref.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(note);
  });
});

describe('a file link whose text is its address', () => {
  it.each([
    // what the model wrote, what the link reads
    ['[Отче\\xCC\\x88т.txt](<Отче\\xCC\\x88т.txt>)', 'Отче\u0308т.txtNFD', 'Отче\u0308т.txt ‹NFD›'],
    ['[twin.txt\\x20](twin.txt%20)', 'twin.txt␣', 'twin.txt‹␣›'],
    ['[отчёт](<Отче\\xCC\\x88т.txt>)', 'отчёт', 'Отче\u0308т.txt ‹NFD›'],
  ])('%s reads %s', async (content, read, title) => {
    const view = vi.fn();
    const container = inFeed(content, { scope: 's1', view });
    const link = container.querySelector('a.md-file')!;
    expect(link.textContent).toBe(read);
    expect(link.getAttribute('title')).toBe(title);
    await act(async () => fireEvent.click(link));
    // The address goes back as the model wrote it.
    expect(view).toHaveBeenCalledWith(content.includes('twin') ? 'twin.txt\\x20' : 'Отче\\xCC\\x88т.txt');
  });
});
