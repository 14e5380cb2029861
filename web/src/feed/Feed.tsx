// The conversation feed: one session's items, oldest first, in its own scrolling column.
//
// The feed owns the scroll container (the `.feed` element): it keeps the view at the bottom after
// every change of the items, and it renders only the newest items — a long session shows its last
// PAGE items and renders older ones page by page as the reader scrolls up to the top. Items are
// never removed or reordered by the reducer, so an item's position is its key; unchanged items
// keep their identity and their memoized views skip re-rendering.

import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { FileContextMenu, useFileMenu, type FileMenu } from '../content/FileContextMenu';
import { FileViewer } from '../content/FileViewer';
import { PaperclipIcon } from '../content/icons';
import { modeLabels } from '../labels';
import { CONTINUABLE_REASONS, endReasonText, type EndItem, type FeedItem, type RunItem, type UserItem } from './reducer';
import { RunFiles, type FileContextHandler } from './RunFiles';
import { StepView } from './StepView';
import type { AnswerHandler } from './ToolCard';

export interface FeedProps {
  items: FeedItem[];
  onAnswer: (id: string, answer: 'once' | 'always' | 'reject') => void;
  workspace: string;
  session: string;
  onContinue?: () => void;
  pendingRels: Set<string>;
  onAcceptFiles?: (rels: string[]) => void;
  onFollowup?: (text: string) => void;
}

/** How many items render at first, and how many more each time the reader reaches the top. */
const PAGE = 60;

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
  return (
    <div className="msg user">
      {item.steer && <div className="steer-note">↪ отправлено во время работы</div>}
      <div className="bubble">{item.text}</div>
      {item.attachments.length > 0 && (
        <div className="chips">
          {item.attachments.map((rel, i) => (
            <span key={i} className="chip" title={rel} onContextMenu={(e) => onContext(e, rel)}>
              <PaperclipIcon size={12} /> {rel}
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
  workspace: string;
  session: string;
  pendingRels: Set<string>;
  onContinue?: () => void;
  onAcceptFiles?: (rels: string[]) => void;
  onFollowup?: (text: string) => void;
  onContext: FileContextHandler;
}

const EndView = memo(function EndView(props: EndViewProps) {
  const { item, onContinue } = props;
  const canContinue = onContinue !== undefined && props.last && CONTINUABLE_REASONS.has(item.reason);
  let line = endReasonText(item.reason);
  if (item.review > 0) line += ` · файлов на приёмке: ${item.review}`;
  if (item.autoAccepted > 0) line += ` · применено автоматически: ${item.autoAccepted}`;
  return (
    <>
      {item.files.length > 0 && (
        <RunFiles
          files={item.files}
          workspace={props.workspace}
          session={props.session}
          pendingRels={props.pendingRels}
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

function lastEndIndex(items: readonly FeedItem[]): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i].type === 'end') return i;
  return -1;
}

export function Feed(props: FeedProps) {
  const { items, workspace, session, pendingRels, onContinue, onAcceptFiles, onFollowup } = props;
  const onAnswer: AnswerHandler = useStable(props.onAnswer);
  const fileMenu = useFileMenu(session);
  const openMenu = useStable((event: MouseEvent, rel: string, scope?: string) => fileMenu.open(event, rel, scope));
  const [viewing, setViewing] = useState<{ rel: string; scope: string | null } | null>(null);

  const [shown, setShown] = useState(PAGE);
  const scroller = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  // The scroll position to restore after older items were rendered above the visible ones.
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const start = Math.max(0, items.length - shown);

  const showMore = useCallback(() => {
    const el = scroller.current;
    if (el) anchor.current = { height: el.scrollHeight, top: el.scrollTop };
    setShown((n) => n + PAGE);
  }, []);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [items]);

  useLayoutEffect(() => {
    const el = scroller.current;
    const at = anchor.current;
    anchor.current = null;
    if (el && at) el.scrollTop = el.scrollHeight - at.height + at.top;
  }, [shown]);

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

  const lastEnd = lastEndIndex(items);
  const rendered = [];
  for (let i = start; i < items.length; i++) {
    const item = items[i];
    switch (item.type) {
      case 'user':
        rendered.push(<UserView key={i} item={item} onContext={openMenu} />);
        break;
      case 'run':
        rendered.push(<RunLine key={i} item={item} />);
        break;
      case 'step':
        rendered.push(<StepView key={i} item={item} onAnswer={onAnswer} />);
        break;
      case 'error':
        rendered.push(<div key={i} className="msg error">{`⚠ ${item.message}`}</div>);
        break;
      case 'auto_accept':
        rendered.push(
          <div key={i} className="muted small">{`✓ Применено автоматически: ${item.files.join(', ')}`}</div>,
        );
        break;
      case 'end':
        rendered.push(
          <EndView
            key={i}
            item={item}
            last={i === lastEnd}
            workspace={workspace}
            session={session}
            pendingRels={pendingRels}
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
      <div className="feed" ref={scroller} onScroll={onScroll}>
        {start > 0 && <div key={shown} ref={sentinel} className="feed-more" aria-hidden="true" style={{ minHeight: 1 }} />}
        {rendered}
      </div>
      <FileContextMenu
        menu={fileMenu.menu}
        onClose={fileMenu.close}
        onView={(menu: FileMenu) => setViewing({ rel: menu.rel, scope: menu.scope })}
      />
      {viewing && <FileViewer rel={viewing.rel} scope={viewing.scope} onClose={() => setViewing(null)} />}
    </>
  );
}
