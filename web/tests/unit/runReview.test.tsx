import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(() => new Promise(() => {})), listen: vi.fn(() => new Promise(() => {})) };
});

import { invoke } from '../../src/bridge';
import { Feed } from '../../src/feed/Feed';
import type { EndItem, FeedItem, ReviewedItem, ReviewOutcome, RunFile } from '../../src/feed/reducer';
import { endLineText, fileFates, runOrder, type ReviewView } from '../../src/feed/runReview';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  cleanup();
  vi.mocked(invoke).mockClear();
});

const file = (rel: string): RunFile => ({ rel, abs: `/w/.kestrune/sessions/s1/out/${rel}`, size: 10, target: `/w/${rel}` });

function end(rels: string[], extra: Partial<EndItem> = {}): EndItem {
  return {
    type: 'end',
    reason: 'done',
    review: rels.length,
    reviewRels: rels,
    files: rels.map(file),
    autoAccepted: 0,
    autoAcceptError: '',
    ...extra,
  };
}

const reviewed = (outcome: ReviewOutcome, ...files: string[]): ReviewedItem => ({ type: 'reviewed', outcome, files });

function view(items: FeedItem[], pending: string[]): ReviewView {
  return { pending: new Set(pending), runs: runOrder(items) };
}

describe('the end line of a run follows the review list and the recorded decisions', () => {
  it.each<[string, FeedItem[], string[], string]>([
    ['still waiting', [end(['a.md'])], ['a.md'], 'Готово · файлов на приёмке: 1'],
    ['accepted', [end(['a.md']), reviewed('accepted', 'a.md')], [], 'Готово · принято: 1'],
    ['rejected', [end(['a.md']), reviewed('rejected', 'a.md')], [], 'Готово · отклонено: 1'],
    ['gone without a recorded decision (an older log)', [end(['a.md'])], [], 'Готово · уже не на приёмке: 1'],
    ['waiting again though accepted once', [end(['a.md']), reviewed('accepted', 'a.md')], ['a.md'], 'Готово · файлов на приёмке: 1'],
    [
      'one of two accepted',
      [end(['a.md', 'b.md']), reviewed('accepted', 'a.md')],
      ['b.md'],
      'Готово · файлов на приёмке: 1 · принято: 1',
    ],
    [
      'one accepted, one rejected, the later decision counting',
      [end(['a.md', 'b.md']), reviewed('rejected', 'a.md', 'b.md'), reviewed('accepted', 'a.md')],
      [],
      'Готово · принято: 1 · отклонено: 1',
    ],
    ['a decision on a file no run of the feed wrote', [end(['a.md']), reviewed('accepted', 'x.md')], [], 'Готово · уже не на приёмке: 1'],
  ])('%s', (_name, items, pending, want) => {
    const item = items[0] as EndItem;
    expect(endLineText(item, fileFates(item, view(items, pending)))).toBe(want);
  });

  it('counts the files as the run left them while the review list does not cover the run', () => {
    expect(endLineText(end(['a.md', 'b.md'], { autoAccepted: 1 }), null)).toBe(
      'Готово · файлов на приёмке: 2 · применено автоматически: 1',
    );
  });

  it('gives a decision to the newest run that wrote the file when it was made, not to an older copy', () => {
    const first = end(['a.md']);
    const second = end(['a.md']);
    const v = view([first, second, reviewed('rejected', 'a.md')], []);
    expect(fileFates(first, v).get('a.md')).toBe('gone');
    expect(fileFates(second, v).get('a.md')).toBe('rejected');
  });

  it('tells a run that left an earlier run’s file alone what became of that copy', () => {
    const first = end(['a.md']);
    const second = end(['a.md', 'b.md'], { files: [file('b.md')] });
    const v = view([first, second, reviewed('accepted', 'a.md'), reviewed('rejected', 'b.md')], []);
    expect(endLineText(second, fileFates(second, v))).toBe('Готово · принято: 1 · отклонено: 1');
  });
});

describe('runs that wrote the same file one after another', () => {
  // The first copy accepted, the second rejected, the third still waiting.
  const runs: FeedItem[] = [end(['a.md']), reviewed('accepted', 'a.md'), end(['a.md']), reviewed('rejected', 'a.md'), end(['a.md'])];
  const ends = runs.filter((r): r is EndItem => r.type === 'end');

  it('keeps each copy’s own outcome, and only the newest copy waits', () => {
    const v = view(runs, ['a.md']);
    expect(ends.map((r) => fileFates(r, v).get('a.md'))).toEqual(['accepted', 'rejected', 'pending']);
    expect(ends.map((r) => endLineText(r, fileFates(r, v)))).toEqual([
      'Готово · принято: 1',
      'Готово · отклонено: 1',
      'Готово · файлов на приёмке: 1',
    ]);
  });

  it('offers «Принять» only on the card of the copy that waits', () => {
    const { container } = render(
      <Feed
        items={runs}
        onAnswer={() => {}}
        workspace="/w"
        session="s1"
        pendingRels={new Set(['a.md'])}
        reviewState="fresh"
        onAcceptFiles={() => {}}
      />,
    );
    const cards = [...container.querySelectorAll('.run-file')];
    expect(cards.map((c) => c.querySelector('button.primary') !== null)).toEqual([false, false, true]);
    expect(cards[0].textContent).toMatch(/ · принят$/);
    expect(cards[1].textContent).toMatch(/ · отклонён$/);
  });
});

describe('the feed shows what became of a run’s files', () => {
  function feed(items: FeedItem[], extra: Partial<Parameters<typeof Feed>[0]>) {
    return render(
      <Feed items={items} onAnswer={() => {}} workspace="/w" session="s1" pendingRels={new Set()} onAcceptFiles={() => {}} {...extra} />,
    );
  }
  const endText = (c: HTMLElement) => c.querySelector('.end > span')!.textContent;
  const card = (c: HTMLElement, name: string) =>
    [...c.querySelectorAll<HTMLElement>('.run-file')].find((el) => el.textContent!.includes(name))!;

  it('follows the decisions as they come, on the line and on each card', () => {
    const run = end(['a.md', 'b.md', 'c.md']);
    const { container, rerender } = feed([run], { pendingRels: new Set(['a.md', 'b.md', 'c.md']), reviewState: 'fresh' });
    expect(endText(container)).toBe('Готово · файлов на приёмке: 3');
    expect(container.querySelectorAll('.run-file button.primary')).toHaveLength(3);

    rerender(
      <Feed
        items={[run, reviewed('accepted', 'a.md'), reviewed('rejected', 'b.md')]}
        onAnswer={() => {}}
        workspace="/w"
        session="s1"
        pendingRels={new Set(['c.md'])}
        reviewState="fresh"
        onAcceptFiles={() => {}}
      />,
    );
    expect(endText(container)).toBe('Готово · файлов на приёмке: 1 · принято: 1 · отклонено: 1');
    expect(card(container, 'a.md').textContent).toMatch(/ · принят$/);
    expect(card(container, 'b.md').textContent).toMatch(/ · отклонён$/);
    expect(card(container, 'c.md').textContent).toMatch(/Принять$/);
  });

  it('keeps the run’s own count while the review list is not loaded or older than the run’s end', () => {
    for (const reviewState of ['none', 'old'] as const) {
      const { container } = feed([end(['a.md'])], { reviewState });
      expect(endText(container)).toBe('Готово · файлов на приёмке: 1');
      expect(container.querySelector('.run-file-fate')).toBeNull();
      cleanup();
    }
  });

  it('judges older runs by a review list loaded before the newest run ended', () => {
    const { container } = feed([end(['a.md']), end(['b.md'])], { reviewState: 'old', pendingRels: new Set() });
    const lines = [...container.querySelectorAll('.end > span')].map((e) => e.textContent);
    expect(lines).toEqual(['Готово · уже не на приёмке: 1', 'Готово · файлов на приёмке: 1']);
  });

  it('never opens the workspace’s file of a rejected copy’s name, and says the copy was rejected', () => {
    // The workspace holds an older accepted pic.png: opening the rejected one's name would show it.
    const items = [end(['pic.png', 'doc.md']), reviewed('rejected', 'pic.png'), reviewed('accepted', 'doc.md')];
    const { container } = feed(items, { reviewState: 'fresh' });
    const rejected = card(container, 'pic.png');
    expect(rejected.classList.contains('rejected')).toBe(true);
    expect(rejected.querySelector('img, button')).toBeNull();
    expect(rejected.querySelector('[title]')!.getAttribute('title')).toBe(
      'pic.png · 10 Б — файл отклонён и убран в корзину рабочей папки',
    );
    fireEvent.click(rejected.querySelector('.file-name')!);
    fireEvent.contextMenu(rejected.querySelector('.file-name')!);
    expect(document.querySelector('.viewer, .ctx-menu')).toBeNull();
    expect(vi.mocked(invoke).mock.calls.filter(([cmd]) => String(cmd).startsWith('file_'))).toEqual([]);

    // An accepted copy lies in its place: its card opens it.
    fireEvent.click(card(container, 'doc.md').querySelector('button.file-link')!);
    expect(document.querySelector('.viewer')).not.toBeNull();
  });
});
