import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(() => new Promise(() => {})), listen: vi.fn(() => new Promise(() => {})) };
});

import { Feed } from '../../src/feed/Feed';
import type { EndItem, FeedItem, RunFile } from '../../src/feed/reducer';
import { endLineText, fileFates, newestOutcomeKey, outcomeKey, runOrder, type ReviewView } from '../../src/feed/runReview';
import type { ReviewOutcome } from '../../src/main-screen/reviewOutcomes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => cleanup());

const file = (rel: string): RunFile => ({ rel, abs: `/w/.kestrune/sandbox/s1/${rel}`, size: 10, target: `/w/${rel}` });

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

function view(items: FeedItem[], pending: string[], outcomes: [string, ReviewOutcome][] = []): ReviewView {
  return { pending: new Set(pending), outcomes: new Map(outcomes), runs: runOrder(items) };
}

describe('the end line of a run follows the review list', () => {
  const one = end(['a.md']);
  const two = end(['a.md', 'b.md']);
  it.each<[string, EndItem, string[], [string, ReviewOutcome][], string]>([
    ['still waiting', one, ['a.md'], [], 'Готово · файлов на приёмке: 1'],
    ['accepted', one, [], [['a.md', 'accepted']], 'Готово · принято: 1'],
    ['rejected', one, [], [['a.md', 'rejected']], 'Готово · отклонено: 1'],
    ['gone without an outcome seen here', one, [], [], 'Готово · уже не на приёмке: 1'],
    ['waiting again though accepted once', one, ['a.md'], [['a.md', 'accepted']], 'Готово · файлов на приёмке: 1'],
    ['one of two accepted', two, ['b.md'], [['a.md', 'accepted']], 'Готово · файлов на приёмке: 1 · принято: 1'],
    ['one accepted, one rejected', two, [], [['a.md', 'accepted'], ['b.md', 'rejected']], 'Готово · принято: 1 · отклонено: 1'],
  ])('%s', (_name, item, pending, outcomes, want) => {
    expect(endLineText(item, fileFates(item, view([item], pending, outcomes)))).toBe(want);
  });

  it('counts the files as the run left them while the review list does not cover the run', () => {
    expect(endLineText(end(['a.md', 'b.md'], { autoAccepted: 1 }), null)).toBe(
      'Готово · файлов на приёмке: 2 · применено автоматически: 1',
    );
  });

  it('gives an outcome to the newest run that wrote the file, not to an older copy', () => {
    const first = end(['a.md']);
    const second = end(['a.md']);
    const v = view([first, second], [], [['a.md', 'rejected']]);
    expect(fileFates(first, v).get('a.md')).toBe('gone');
    expect(fileFates(second, v).get('a.md')).toBe('rejected');
  });
});

describe('runs that wrote the same file one after another', () => {
  // The first copy accepted, the second rejected, the third still waiting.
  const runs = [end(['a.md']), end(['a.md']), end(['a.md'])];
  const decided: [string, ReviewOutcome][] = [
    [outcomeKey('a.md', 0), 'accepted'],
    [outcomeKey('a.md', 1), 'rejected'],
  ];

  it('keeps each copy’s own outcome, and only the newest copy waits', () => {
    const v = view(runs, ['a.md'], decided);
    expect(runs.map((r) => fileFates(r, v).get('a.md'))).toEqual(['accepted', 'rejected', 'pending']);
    expect(runs.map((r) => endLineText(r, fileFates(r, v)))).toEqual([
      'Готово · принято: 1',
      'Готово · отклонено: 1',
      'Готово · файлов на приёмке: 1',
    ]);
  });

  it('gives a decision to the newest copy', () => {
    expect(newestOutcomeKey('a.md', runOrder(runs))).toBe(outcomeKey('a.md', 2));
    expect(newestOutcomeKey('b.md', runOrder(runs))).toBe('b.md');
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
        outcomes={new Map(decided)}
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
  const cardText = (c: HTMLElement, name: string) =>
    [...c.querySelectorAll('.run-file')].find((card) => card.textContent!.includes(name))!.textContent;

  it('follows accepts and rejects on the line and on each card', () => {
    const items: FeedItem[] = [end(['a.md', 'b.md', 'c.md'])];
    const { container, rerender } = feed(items, { pendingRels: new Set(['a.md', 'b.md', 'c.md']), reviewState: 'fresh' });
    expect(endText(container)).toBe('Готово · файлов на приёмке: 3');
    expect(container.querySelectorAll('.run-file button.primary')).toHaveLength(3);

    rerender(
      <Feed
        items={items}
        onAnswer={() => {}}
        workspace="/w"
        session="s1"
        pendingRels={new Set(['c.md'])}
        reviewState="fresh"
        outcomes={new Map<string, ReviewOutcome>([['a.md', 'accepted'], ['b.md', 'rejected']])}
        onAcceptFiles={() => {}}
      />,
    );
    expect(endText(container)).toBe('Готово · файлов на приёмке: 1 · принято: 1 · отклонено: 1');
    expect(cardText(container, 'a.md')).toMatch(/ · принят$/);
    expect(cardText(container, 'b.md')).toMatch(/ · отклонён$/);
    expect(cardText(container, 'c.md')).toMatch(/Принять$/);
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
});
