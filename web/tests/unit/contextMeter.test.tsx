import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { FeedItem, RunItem, StepItem } from '../../src/feed/reducer';
import { ContextMeter, lastStepOf } from '../../src/main-screen/ContextMeter';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(cleanup);

const NB = '\u00a0';

function run(model: string): RunItem {
  return { type: 'run', model, provider: 'openai', tools: [], python: '', mode: 'auto' };
}

function step(fields: Partial<StepItem>): StepItem {
  return {
    type: 'step',
    step: 1,
    text: '',
    reasoning: '',
    streaming: false,
    retries: [],
    tools: [],
    contextWindow: 128000,
    estimatedInput: 0,
    compactionThreshold: 120000,
    ...fields,
  };
}

const user: FeedItem = { type: 'user', text: 'привет', attachments: [], steer: false };

function show(items: FeedItem[]) {
  const { container } = render(<ContextMeter items={items} />);
  const details = container.querySelector('details.context-meter') as HTMLDetailsElement;
  const terms = [...details.querySelectorAll('.context-details dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
  return {
    details,
    values: details.querySelector('.context-values')?.textContent,
    track: details.querySelector('.context-track'),
    fill: (details.querySelector('.context-fill') as HTMLElement | null)?.style.width,
    mark: (details.querySelector('.context-mark') as HTMLElement | null)?.style.left,
    heading: details.querySelector('.context-details b')?.textContent,
    model: details.querySelector('.context-model'),
    terms,
    panelText: details.querySelector('.context-details')?.textContent,
  };
}

describe('lastStepOf', () => {
  it.each([
    ['an empty feed', [], null, null],
    ['no step yet', [user, run('m1')], null, null],
    ['a step without a run', [step({ step: 4 })], 4, null],
    ['the newest step and the run before it', [run('m1'), step({ step: 1 }), run('m2'), step({ step: 2 }), user], 2, 'm2'],
    ['a new run without a step keeps the previous step and model', [run('m1'), step({ step: 3 }), user, run('m2')], 3, 'm1'],
  ])('%s', (_name, items, stepNo, model) => {
    const got = lastStepOf(items as FeedItem[]);
    expect([got.step?.step ?? null, got.model]).toEqual([stepNo, model]);
  });
});

describe('ContextMeter', () => {
  it.each([
    {
      name: 'measured input',
      s: { usage: { prompt_tokens: 54321 }, estimatedInput: 50000 },
      values: `54${NB}321 / 128${NB}000`,
      fill: `${(54321 * 100) / 128000}%`,
      near: false,
      term: 'Входные токены',
      headroom: `65${NB}679`,
    },
    {
      name: 'prompt_tokens 0 falls back to the estimate',
      s: { usage: { prompt_tokens: 0 }, estimatedInput: 40000 },
      values: `≈ 40${NB}000 / 128${NB}000`,
      fill: '31.25%',
      near: false,
      term: 'Входные токены, оценка',
      headroom: `80${NB}000`,
    },
    {
      name: 'usage without prompt_tokens',
      s: { usage: { total_tokens: 900 }, estimatedInput: 1000 },
      values: `≈ 1${NB}000 / 128${NB}000`,
      fill: `${100000 / 128000}%`,
      near: false,
      term: 'Входные токены, оценка',
      headroom: `119${NB}000`,
    },
    {
      name: 'just below 90 % of the threshold',
      s: { estimatedInput: 107999 },
      values: `≈ 107${NB}999 / 128${NB}000`,
      fill: `${10799900 / 128000}%`,
      near: false,
      term: 'Входные токены, оценка',
      headroom: `12${NB}001`,
    },
    {
      name: 'exactly 90 % of the threshold',
      s: { usage: { prompt_tokens: 108000 } },
      values: `108${NB}000 / 128${NB}000`,
      fill: '84.375%',
      near: true,
      term: 'Входные токены',
      headroom: `12${NB}000`,
    },
    {
      name: 'input above the window',
      s: { usage: { prompt_tokens: 150000 } },
      values: `150${NB}000 / 128${NB}000`,
      fill: '100%',
      near: true,
      term: 'Входные токены',
      headroom: '0',
    },
  ])('$name', ({ s, values, fill, near, term, headroom }) => {
    const got = show([run('gpt-4o'), step(s)]);
    expect(got.values).toBe(values);
    expect(got.fill).toBe(fill);
    expect(got.mark).toBe('93.75%');
    expect(got.track?.classList.contains('near-limit')).toBe(near);
    expect(got.track?.getAttribute('aria-hidden')).toBe('true');
    expect(got.terms[0][0]).toBe(term);
    expect(got.terms.slice(1)).toEqual([
      ['Лимит окна', `128${NB}000`],
      ['Порог автосжатия', `120${NB}000`],
      ['Запас до порога', headroom],
    ]);
  });

  it('never warns without a threshold', () => {
    const noThreshold = step({ estimatedInput: 127000, compactionThreshold: undefined as unknown as number });
    const got = show([noThreshold]);
    expect(got.values).toBe(`≈ 127${NB}000 / 128${NB}000`);
    expect(got.track?.classList.contains('near-limit')).toBe(false);
    expect(got.mark).toBeUndefined();
    expect(got.terms.map((t) => t[0])).toEqual(['Входные токены, оценка', 'Лимит окна']);
    cleanup();
    expect(show([step({ estimatedInput: 5, compactionThreshold: 0 })]).track?.classList.contains('near-limit')).toBe(false);
  });

  it.each([
    ['no step', [user], '—', 'Окно контекста'],
    ['a step without a window', [run('m'), step({ contextWindow: 0, estimatedInput: 3000 })], '—', 'Последний запрос'],
  ])('%s shows a dash and the explanation', (_name, items, values, heading) => {
    const got = show(items as FeedItem[]);
    expect(got.values).toBe(values);
    expect(got.heading).toBe(heading);
    expect(got.terms).toEqual([]);
    expect(got.panelText).toContain('Данные появятся после отправки запроса.');
  });

  it('shows "— / window" while only the window is known', () => {
    const got = show([step({ estimatedInput: undefined as unknown as number })]);
    expect(got.values).toBe(`— / 128${NB}000`);
    expect(got.track).toBeNull();
    expect(got.terms[0]).toEqual(['Входные токены, оценка', '—']);
  });

  it.each([
    [{ compacting: true, streaming: true }, 'Сжатие контекста…'],
    [{ streaming: true }, 'Текущий запрос'],
    [{ streaming: false }, 'Последний запрос'],
  ])('heading for %j is %s', (fields, heading) => {
    expect(show([step(fields)]).heading).toBe(heading);
  });

  it('names the model of the run before the step, also after a newer run without a step', () => {
    const long = 'провайдер/очень-длинное-имя-модели-которое-не-помещается';
    const got = show([run('old'), step({ step: 1 }), run(long), step({ step: 2, usage: { prompt_tokens: 7 } }), user, run('next')]);
    expect(got.model?.textContent).toBe(long);
    expect(got.model?.getAttribute('title')).toBe(long);
    expect(got.values).toBe(`7 / 128${NB}000`);
    cleanup();
    expect(show([step({})]).model).toBeNull();
  });

  it('opens from the summary and closes on Escape with the focus back on the summary', () => {
    const { details } = show([step({ estimatedInput: 1 })]);
    const summary = details.querySelector('summary')!;
    expect(summary.getAttribute('title')).toBe('Подробнее об окне контекста');
    details.open = true;
    fireEvent(details, new Event('toggle'));
    expect(details.open).toBe(true);
    const inner = details.querySelector('.context-details')!;
    fireEvent.keyDown(inner, { key: 'Escape' });
    expect(details.open).toBe(false);
    expect(document.activeElement).toBe(summary);
  });
});
