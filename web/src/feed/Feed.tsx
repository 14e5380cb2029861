// The conversation feed: one session's items, oldest first, in its own scrolling column.
//
// The feed owns the scroll container (the `.feed` element). While the reader is at the bottom
// ("stuck"), it follows the bottom: after every change of the items and whenever the column or
// anything in it changes size later (images and widget frames that load, a composer that grows
// and shrinks the column). Only the reader's own scrolling unsticks it, and scrolling back down
// to the bottom (or the "вниз" button) sticks it again. It renders only the newest items — a long
// session shows its last FIRST items and renders older ones page by page as the reader scrolls up
// towards the top. Items are never removed or reordered by the reducer, so an item's position is
// its key; unchanged items keep their identity and their memoized views skip re-rendering.

import { HiddenFix } from '../HiddenFix';
import {
  Fragment,
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
  type RefObject,
} from 'react';
import { FileContextMenu, useFileMenu, type FileMenu } from '../content/FileContextMenu';
import { ViewFileContext } from '../content/desktopOpen';
import { FileViewer } from '../content/FileViewer';
import { MarkdownFilesContext, type MarkdownFiles } from '../content/markdownLinks';
import { CutPath } from '../content/CutPath';
import { ReadableName, useReadableText } from '../content/ReadableName';
import { PaperclipIcon } from '../content/icons';
import { modeLabels } from '../labels';
import { observeSizes } from '../observeSizes';
import { useShownPath } from './projectNames';
import { CONTINUABLE_REASONS, type EndItem, type FeedItem, type RunItem, type UserItem } from './reducer';
import { RunFiles, type FileContextHandler, type WaitingFile } from './RunFiles';
import { endLineText, fileFates, runOrder, wroteLast, type ReviewView } from './runReview';
import { StepView } from './StepView';
import type { AnswerHandler } from './ToolCard';

export interface FeedProps {
  items: FeedItem[];
  /**
   * Subtracted from an item's position for its key: a feed whose newest items were drawn on their
   * own first keeps their keys once the items before them come in.
   */
  keyShift?: number;
  onAnswer: (id: string, answer: 'once' | 'always' | 'reject') => void;
  workspace: string;
  session: string;
  onContinue?: () => void;
  pendingRels: Set<string>;
  /** Why a waiting file can only be rejected, by its `rel` (the review list's `problem`). */
  reviewProblems?: ReadonlyMap<string, string>;
  /** The review list's entry of each waiting file, by its `rel`: where it goes, what it replaces. */
  reviewWaiting?: ReadonlyMap<string, WaitingFile>;
  /**
   * How far the review list (`pendingRels`) can be trusted: not loaded yet ("none"), loaded before
   * the newest run ended ("old"), or loaded since ("fresh"). Runs it does not cover count their
   * files to review as they ended.
   */
  reviewState?: 'none' | 'old' | 'fresh';
  onAcceptFiles?: (rels: string[]) => void;
  onFollowup?: (text: string) => void;
}

/**
 * How many items render at first — enough to fill the column around the newest message, so that
 * a long session's first drawing stays short — and how many more each time the reader nears the
 * top.
 */
const FIRST = 10;
const PAGE = 30;

/** How close to the bottom, in pixels, still counts as being at the bottom. */
const SLACK = 4;

const SCROLL_UP_KEYS = new Set(['ArrowUp', 'PageUp', 'Home']);

function gapBelow(el: HTMLElement): number {
  return el.scrollHeight - el.scrollTop - el.clientHeight;
}

/**
 * Keeps `scroller` at its bottom while the reader is there. Returns whether it is stuck to the
 * bottom, for the "вниз" button, and the operations the feed needs.
 */
function useStickToBottom(scroller: RefObject<HTMLDivElement | null>) {
  const stuck = useRef(true);
  const [stuckShown, setStuckShown] = useState(true);
  // The scroll position this hook set last: a scroll event that finds it unchanged is ours.
  const ownTop = useRef<number | null>(null);
  const held = useRef(false);

  const setStuck = useCallback((value: boolean) => {
    stuck.current = value;
    setStuckShown(value);
  }, []);

  const scrollTo = useCallback((el: HTMLElement, top: number) => {
    el.scrollTop = top;
    ownTop.current = el.scrollTop;
    // Marks the position as the feed's own, for listeners that close on the reader's scrolls only.
    el.dataset.ownScrollTop = String(el.scrollTop);
  }, []);

  const follow = useCallback(() => {
    const el = scroller.current;
    if (el && stuck.current && !held.current) scrollTo(el, el.scrollHeight);
  }, [scroller, scrollTo]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const unstickIfUp = () => {
      if (el.scrollTop > 0) setStuck(false);
    };
    // A scroll down that reaches the bottom sticks at once: a stream that grows while the scroll
    // is under way would otherwise leave it a line short.
    const onWheel = (e: WheelEvent) => {
      const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? el.clientHeight : 1;
      if (e.deltaY < 0) unstickIfUp();
      else if (e.deltaY > 0 && e.deltaY * unit >= gapBelow(el) - SLACK) setStuck(true);
    };
    const onKey = (e: KeyboardEvent) => {
      if (SCROLL_UP_KEYS.has(e.key) || (e.key === ' ' && e.shiftKey)) unstickIfUp();
      else if (e.key === 'End') setStuck(true);
    };
    let touchY: number | null = null;
    const onTouchStart = (e: TouchEvent) => {
      touchY = e.touches[0]?.clientY ?? null;
    };
    const onTouchMove = (e: TouchEvent) => {
      const y = e.touches[0]?.clientY;
      if (touchY !== null && y !== undefined && y > touchY) unstickIfUp();
    };
    // A press on the column itself (its scroll bar) holds it still until the release.
    const onPointerDown = (e: PointerEvent) => {
      if (e.target === el) held.current = true;
    };
    const onPointerUp = () => {
      if (!held.current) return;
      held.current = false;
      setStuck(gapBelow(el) <= SLACK);
    };
    // Only a move upwards lets go of the bottom: a smooth scroll downwards passes through
    // positions above the bottom while the stream keeps growing below it.
    let lastTop = el.scrollTop;
    const onScroll = () => {
      const upwards = el.scrollTop < lastTop;
      lastTop = el.scrollTop;
      if (gapBelow(el) <= SLACK) {
        if (!stuck.current) setStuck(true);
      } else if (upwards && (ownTop.current === null || Math.abs(el.scrollTop - ownTop.current) >= 1)) {
        // Moved by the reader (or the browser on the reader's behalf), not by this hook.
        if (stuck.current) setStuck(false);
      }
    };
    el.addEventListener('wheel', onWheel, { passive: true });
    el.addEventListener('keydown', onKey);
    el.addEventListener('touchstart', onTouchStart, { passive: true });
    el.addEventListener('touchmove', onTouchMove, { passive: true });
    el.addEventListener('pointerdown', onPointerDown);
    window.addEventListener('pointerup', onPointerUp);
    window.addEventListener('pointercancel', onPointerUp);
    el.addEventListener('scroll', onScroll, { passive: true });

    // Late growth: the column's own size (the composer grows) and every item's size (an image
    // or a widget frame loads). New items are observed as they are added.
    const stopObserving = observeSizes(el, follow);
    return () => {
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('keydown', onKey);
      el.removeEventListener('touchstart', onTouchStart);
      el.removeEventListener('touchmove', onTouchMove);
      el.removeEventListener('pointerdown', onPointerDown);
      window.removeEventListener('pointerup', onPointerUp);
      window.removeEventListener('pointercancel', onPointerUp);
      el.removeEventListener('scroll', onScroll);
      stopObserving();
    };
  }, [scroller, follow, setStuck]);

  const toBottom = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    setStuck(true);
    scrollTo(el, el.scrollHeight);
  }, [scroller, scrollTo, setStuck]);

  return { stuck: stuckShown, follow, scrollTo, toBottom };
}

/** A callback whose identity never changes but which always calls the latest given function. */
function useStable<A extends unknown[]>(fn: (...args: A) => void): (...args: A) => void {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback((...args: A) => ref.current(...args), []);
}

function modeText(mode: string): string {
  return Object.hasOwn(modeLabels, mode) ? modeLabels[mode as keyof typeof modeLabels] : mode;
}

const UserView = memo(function UserView({ item, onContext }: { item: UserItem; onContext: FileContextHandler }) {
  const shown = useReadableText();
  return (
    <div className="msg user">
      {item.steer && <div className="steer-note">↪ отправлено во время работы</div>}
      <div className="bubble">{item.text}</div>
      {item.attachments.length > 0 && (
        <div className="chips">
          {item.attachments.map((rel, i) => (
            <span key={i} className="chip" title={shown(rel)} onContextMenu={(e) => onContext(e, rel)}>
              <PaperclipIcon size={12} /> <CutPath className="chip-name" path={rel} />
            </span>
          ))}
        </div>
      )}
    </div>
  );
});

function RunLine({ item }: { item: RunItem }) {
  return (
    <div className="muted small">{`${modeText(item.mode)} · ${item.model} · инструменты: ${item.tools.join(', ')}`}</div>
  );
}

interface EndViewProps {
  item: EndItem;
  last: boolean;
  session: string;
  pendingRels: Set<string>;
  reviewProblems?: ReadonlyMap<string, string>;
  reviewWaiting?: ReadonlyMap<string, WaitingFile>;
  /** The review list covers this run: its files' fates are known. */
  settled: boolean;
  review: ReviewView;
  onContinue?: () => void;
  onAcceptFiles?: (rels: string[]) => void;
  onFollowup?: (text: string) => void;
  onContext: FileContextHandler;
}

const EndView = memo(function EndView(props: EndViewProps) {
  const { item, onContinue } = props;
  const canContinue = onContinue !== undefined && props.last && CONTINUABLE_REASONS.has(item.reason);
  // An end that does not name every file it counts (an old log's) keeps its own count.
  const known = props.settled && item.reviewRels.length === item.review;
  const fates = useMemo(() => (known ? fileFates(item, props.review) : null), [item, known, props.review]);
  // A file a later run wrote anew waits (if at all) as that run's copy: only its card may accept it.
  const { pendingRels } = props;
  const runs = props.review.runs;
  const ownPending = useMemo(
    () => new Set(item.files.map((f) => f.rel).filter((rel) => pendingRels.has(rel) && wroteLast(item, rel, runs))),
    [item, pendingRels, runs],
  );
  const line = endLineText(item, fates);
  return (
    <>
      {item.files.length > 0 && (
        <RunFiles
          files={item.files}
          session={props.session}
          pendingRels={ownPending}
          problems={props.reviewProblems}
          waiting={props.reviewWaiting}
          fates={fates}
          onAcceptFiles={props.onAcceptFiles}
          onFollowup={props.onFollowup}
          onContext={props.onContext}
        />
      )}
      <div className={`end ${item.reason}`}>
        <span>{line}</span>
        {item.autoAcceptError !== '' && (
          <div className="warn">{`Авто-применение: ${item.autoAcceptError} — файлы остались на приёмке`}</div>
        )}
        {canContinue && (
          <>
            {' '}
            <button type="button" className="primary small-btn" onClick={onContinue}>
              Продолжить
            </button>
          </>
        )}
      </div>
    </>
  );
});

function lastIndexOf(items: readonly FeedItem[], test: (item: FeedItem) => boolean): number {
  for (let i = items.length - 1; i >= 0; i--) if (test(items[i])) return i;
  return -1;
}

/** Items that change what became of a run's files: an end, or a decision in review. */
const isDecisive = (item: FeedItem) => item.type === 'end' || item.type === 'reviewed';

export function Feed(props: FeedProps) {
  const { items, session, pendingRels, onContinue, onAcceptFiles, onFollowup } = props;
  const reviewState = props.reviewState ?? 'none';
  const keyShift = props.keyShift ?? 0;
  const shownPath = useShownPath();
  const onAnswer: AnswerHandler = useStable(props.onAnswer);
  const fileMenu = useFileMenu(session);
  const openMenu = useStable((event: MouseEvent, rel: string, scope?: string, listed?: boolean) =>
    fileMenu.open(event, rel, scope, listed),
  );
  const [viewing, setViewing] = useState<{ rel: string; scope: string | null; listed?: boolean } | null>(null);
  const viewFile = useCallback(
    (rel: string, scope: string | null, listed?: boolean) => setViewing({ rel, scope, listed }),
    [],
  );
  // Files the answers name open in the viewer, looked up in this session's sandbox first.
  const markdownFiles = useMemo<MarkdownFiles>(
    () => ({ scope: session, view: (rel) => setViewing({ rel, scope: session }) }),
    [session],
  );

  const [shown, setShown] = useState(FIRST);
  const scroller = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  // The scroll position to restore after older items were rendered above the visible ones.
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const start = Math.max(0, items.length - shown);
  const bottom = useStickToBottom(scroller);

  const showMore = useCallback(() => {
    const el = scroller.current;
    if (el) anchor.current = { height: el.scrollHeight, top: el.scrollTop };
    setShown((n) => n + PAGE);
  }, []);

  // After every change of the items, the bottom, unless the reader has scrolled up. Reading the
  // column's height lays it out at once; a streamed answer's deltas come here at most once a
  // frame (see the main screen), so that is the layout the frame needs anyway, done early.
  const { follow, scrollTo } = bottom;
  useLayoutEffect(follow, [items, follow]);

  useLayoutEffect(() => {
    const el = scroller.current;
    const at = anchor.current;
    anchor.current = null;
    if (el && at) scrollTo(el, el.scrollHeight - at.height + at.top);
  }, [shown, scrollTo]);

  // A fresh sentinel per page: the observer reports it at once when it is still in view, so a
  // column shorter than the window keeps filling up.
  useEffect(() => {
    const el = sentinel.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) showMore();
      },
      { root: scroller.current, rootMargin: '600px 0px 0px 0px' },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [shown, start > 0, showMore]);

  const onScroll =
    typeof IntersectionObserver === 'undefined' && start > 0
      ? () => {
          if ((scroller.current?.scrollTop ?? 1) <= 0) showMore();
        }
      : undefined;

  const lastEnd = lastIndexOf(items, (item) => item.type === 'end');
  // End and review items never change once added: the newest one's identity tells when this must
  // be redone.
  const decisive = lastIndexOf(items, isDecisive);
  const newestDecisive = decisive >= 0 ? items[decisive] : null;
  const runs = useMemo(() => runOrder(items), [newestDecisive]);
  const review = useMemo<ReviewView>(() => ({ pending: pendingRels, runs }), [pendingRels, runs]);
  const rendered = [];
  for (let i = start; i < items.length; i++) {
    const item = items[i];
    switch (item.type) {
      case 'user':
        rendered.push(<UserView key={i - keyShift} item={item} onContext={openMenu} />);
        break;
      case 'run':
        rendered.push(<RunLine key={i - keyShift} item={item} />);
        break;
      case 'step':
        rendered.push(<StepView key={i - keyShift} item={item} onAnswer={onAnswer} />);
        break;
      case 'error':
        rendered.push(
          <div key={i - keyShift} className="msg error">
            {`⚠ ${shownPath(item.message)}`}
            <HiddenFix text={item.message} />
          </div>,
        );
        break;
      case 'auto_accept':
        rendered.push(
          <div key={i - keyShift} className="muted small">
            {'✓ Применено автоматически: '}
            {item.files.map((rel, k) => (
              <Fragment key={k}>
                {k > 0 && ', '}
                <ReadableName address={rel} />
              </Fragment>
            ))}
          </div>,
        );
        break;
      case 'end':
        rendered.push(
          <EndView
            key={i - keyShift}
            item={item}
            last={i === lastEnd}
            session={session}
            pendingRels={pendingRels}
            reviewProblems={props.reviewProblems}
            reviewWaiting={props.reviewWaiting}
            settled={reviewState === 'fresh' || (reviewState === 'old' && i !== lastEnd)}
            review={review}
            onContinue={onContinue}
            onAcceptFiles={onAcceptFiles}
            onFollowup={onFollowup}
            onContext={openMenu}
          />,
        );
        break;
    }
  }

  return (
    <>
      <div className="feed-wrap">
        <div className="feed" ref={scroller} onScroll={onScroll}>
          {start > 0 && (
            <div key={shown} ref={sentinel} className="feed-more" aria-hidden="true" style={{ minHeight: 1 }} />
          )}
          <MarkdownFilesContext.Provider value={markdownFiles}>
            <ViewFileContext.Provider value={viewFile}>{rendered}</ViewFileContext.Provider>
          </MarkdownFilesContext.Provider>
        </div>
        {!bottom.stuck && (
          <button type="button" className="to-bottom small-btn" title="К последнему сообщению" onClick={bottom.toBottom}>
            <span aria-hidden="true">↓</span> вниз
          </button>
        )}
      </div>
      <FileContextMenu
        menu={fileMenu.menu}
        onClose={fileMenu.close}
        onView={(menu: FileMenu) => setViewing({ rel: menu.rel, scope: menu.scope, listed: menu.listed })}
      />
      {viewing && (
        <FileViewer rel={viewing.rel} scope={viewing.scope} listed={viewing.listed} onClose={() => setViewing(null)} />
      )}
    </>
  );
}
