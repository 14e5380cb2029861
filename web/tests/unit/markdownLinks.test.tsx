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
  ])('%s → %s', (href, rel) => {
    expect(workspaceRel(href)).toBe(rel);
  });
});

describe('file links of an answer', () => {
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
