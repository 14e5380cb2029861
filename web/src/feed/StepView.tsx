// One model step: its head line, context notes, retries, reasoning, answer and tool cards.
// Memoized on the step item, so a streamed delta re-renders only the step it changed; the
// answer's Markdown is rebuilt only when the answer text itself changes.

import { memo, useMemo, useState } from 'react';
import { useAnswerIdPrefix } from '../content/markdownLinks';
import { MarkdownView } from '../content/MarkdownView';
import type { StepItem } from './reducer';
import { ToolCard, type AnswerHandler } from './ToolCard';

// One formatter for every number: toLocaleString builds a new one on each call, which on a long
// session's first render cost more than the rest of the feed.
const ruNumbers = new Intl.NumberFormat('ru-RU');
const grouped = (n: number) => ruNumbers.format(n);

function headParts(item: StepItem): string[] {
  const parts: string[] = [];
  if (item.ms !== undefined) parts.push(`${(item.ms / 1000).toFixed(1)} с`);
  const total = item.usage?.total_tokens;
  if (typeof total === 'number' && total !== 0) parts.push(`${total} ток.`);
  return parts;
}

/**
 * What the head says while the step streams: the context is being compacted, the model is still
 * thinking, or its answer's text has started to arrive. Null once the step is over.
 */
export function streamingLabel(item: Pick<StepItem, 'streaming' | 'compacting' | 'text'>): string | null {
  if (!item.streaming) return null;
  if (item.compacting) return 'Сжимаю контекст…';
  return item.text === '' ? 'модель думает…' : 'модель отвечает…';
}

function contextText(item: StepItem): string | null {
  const prompt = item.usage?.prompt_tokens;
  if (!item.contextWindow || typeof prompt !== 'number') return null;
  return `Контекст ${grouped(prompt)} / ${grouped(item.contextWindow)}`;
}

interface StepViewProps {
  item: StepItem;
  onAnswer: AnswerHandler;
}

export const StepView = memo(function StepView({ item, onAnswer }: StepViewProps) {
  const [showReasoning, setShowReasoning] = useState(false);
  const idPrefix = useAnswerIdPrefix();
  const answer = useMemo(
    () =>
      item.text !== '' ? <MarkdownView content={item.text} idPrefix={idPrefix} streaming={item.streaming} /> : null,
    [item.text, idPrefix, item.streaming],
  );
  const context = contextText(item);
  const label = streamingLabel(item);
  return (
    <div className="step">
      <div className="step-head">
        <span>{`Шаг ${item.step}`}</span>
        {label !== null && <span className="pulse">{` · ${label}`}</span>}
        {item.interrupted && <span className="warn"> · ↪ прервано перенаправлением</span>}
        {headParts(item).map((part) => (
          <span key={part}>{` · ${part}`}</span>
        ))}
        {context !== null && (
          <span title="Входные токены по данным провайдера">{` · ${context}`}</span>
        )}
        {item.reasoning !== '' && (
          <>
            {' · '}
            <button type="button" className="linkbtn" onClick={() => setShowReasoning((v) => !v)}>
              {showReasoning ? 'скрыть размышления' : 'размышления модели'}
            </button>
          </>
        )}
      </div>
      {item.compaction && (
        <div className="muted small">
          {`${item.compaction.fallback ? 'Контекст сокращён локально без резюме модели' : 'Контекст сжат'} · около ${grouped(item.compaction.before)} → ${grouped(item.compaction.after)} ток.`}
        </div>
      )}
      {item.retries.map((retry, i) => (
        <div key={i} className="warn small">{`↻ ${retry}`}</div>
      ))}
      {showReasoning && item.reasoning !== '' && (
        <div className="reasoning" style={{ fontStyle: 'italic' }}>
          {item.reasoning}
        </div>
      )}
      {answer}
      {item.tools.map((entry) => (
        <ToolCard key={entry.id} entry={entry} onAnswer={onAnswer} />
      ))}
    </div>
  );
});
