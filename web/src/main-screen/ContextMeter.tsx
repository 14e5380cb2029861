// How full the model's context window is for the newest step of the shown session: the input
// tokens against the window, the point where the agent compacts, and the headroom left.

import { useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { FeedItem, StepItem } from '../feed/reducer';
import { groupDigits } from '../text';

export interface ContextMeterProps {
  /** The shown session's feed items. */
  items: FeedItem[];
}

export interface LastStep {
  step: StepItem | null;
  /** The model of the run that holds the step; null when unknown. */
  model: string | null;
}

/** The newest step and the model of the newest run before it. */
export function lastStepOf(items: FeedItem[]): LastStep {
  let i = items.length - 1;
  while (i >= 0 && items[i].type !== 'step') i--;
  if (i < 0) return { step: null, model: null };
  const step = items[i] as StepItem;
  for (let j = i - 1; j >= 0; j--) {
    const item = items[j];
    if (item.type === 'run') {
      return { step, model: typeof item.model === 'string' && item.model !== '' ? item.model : null };
    }
  }
  return { step, model: null };
}

export interface ContextFigures {
  window: number | null;
  threshold: number | null;
  input: number | null;
  /** True when the input is the provider's count rather than the engine's estimate. */
  measured: boolean;
  headroom: number | null;
}

function count(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

export function contextFigures(step: StepItem | null): ContextFigures {
  if (!step) return { window: null, threshold: null, input: null, measured: false, headroom: null };
  const window = count(step.contextWindow);
  const threshold = count(step.compactionThreshold);
  const prompt = count(step.usage?.prompt_tokens);
  const measured = prompt !== null && prompt > 0;
  const input = measured ? prompt : count(step.estimatedInput);
  const headroom = threshold !== null && input !== null ? Math.max(0, threshold - input) : null;
  return { window, threshold, input, measured, headroom };
}

/** A share of the window in percent, at most 100; a window of 0 counts as 1. */
function share(value: number, window: number): number {
  return Math.min(100, Math.max(0, (value * 100) / Math.max(window, 1)));
}

function heading(step: StepItem | null): string {
  if (!step) return 'Окно контекста';
  if (step.compacting) return 'Сжатие контекста…';
  if (step.streaming) return 'Текущий запрос';
  return 'Последний запрос';
}

export function ContextMeter({ items }: ContextMeterProps) {
  const { step, model } = useMemo(() => lastStepOf(items), [items]);
  const { window, threshold, input, measured, headroom } = contextFigures(step);
  const [open, setOpen] = useState(false);
  const summaryRef = useRef<HTMLElement>(null);

  let values = '—';
  if (input !== null && window !== null && window !== 0) {
    values = `${measured ? '' : '≈ '}${groupDigits(input)} / ${groupDigits(window)}`;
  } else if (window !== null && window !== 0) {
    values = `— / ${groupDigits(window)}`;
  }
  const nearLimit = threshold !== null && threshold !== 0 && input !== null && input * 10 >= threshold * 9;

  const onKeyDown = (e: KeyboardEvent<HTMLDetailsElement>) => {
    if (e.key !== 'Escape' || !open) return;
    e.preventDefault();
    e.stopPropagation();
    setOpen(false);
    summaryRef.current?.focus();
  };

  return (
    <details className="context-meter" open={open} onToggle={(e) => setOpen(e.currentTarget.open)} onKeyDown={onKeyDown}>
      <summary ref={summaryRef} title="Подробнее об окне контекста">
        <span>Контекст</span>
        <span className="context-values">{values}</span>
        {window !== null && input !== null && (
          <span className={nearLimit ? 'context-track near-limit' : 'context-track'} aria-hidden="true">
            <span className="context-fill" style={{ width: `${share(input, window)}%` }} />
            {threshold !== null && <span className="context-mark" style={{ left: `${share(threshold, window)}%` }} />}
          </span>
        )}
      </summary>
      <div className="context-details">
        <b>{heading(step)}</b>
        {model !== null && (
          <div className="context-model" title={model}>
            {model}
          </div>
        )}
        {window !== null && window !== 0 ? (
          <dl>
            <dt>{measured ? 'Входные токены' : 'Входные токены, оценка'}</dt>
            <dd>{input !== null ? groupDigits(input) : '—'}</dd>
            <dt>Лимит окна</dt>
            <dd>{groupDigits(window)}</dd>
            {threshold !== null && (
              <>
                <dt>Порог автосжатия</dt>
                <dd>{groupDigits(threshold)}</dd>
              </>
            )}
            {headroom !== null && (
              <>
                <dt>Запас до порога</dt>
                <dd>{groupDigits(headroom)}</dd>
              </>
            )}
          </dl>
        ) : (
          <p className="muted">Данные появятся после отправки запроса.</p>
        )}
      </div>
    </details>
  );
}
