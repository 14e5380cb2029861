// Checks of a configuration draft made before it is sent to save_config, so that a value the
// back-end's reader cannot take (a fraction, a number past its range) is refused in Russian
// rather than with the reader's own English description.

import type { Config } from '../status';

export const WINDOW_MIN = 4096;
export const WINDOW_MAX = 4000000;
export const WINDOW_PROBLEM = 'Укажите размер окна от 4096 до 4000000 токенов или оставьте поле пустым.';
export const STEP_LIMIT_NOT_WHOLE = 'Лимит шагов должен быть целым числом.';
export const STEP_LIMIT_TOO_BIG = 'Лимит шагов слишком велик.';

function isWindow(value: unknown): boolean {
  return typeof value === 'number' && Number.isInteger(value) && value >= WINDOW_MIN && value <= WINDOW_MAX;
}

/** The problem of a step limit, or '' when the back-end can store it. */
export function stepLimitProblem(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || !Number.isInteger(value)) return STEP_LIMIT_NOT_WHOLE;
  if (!Number.isSafeInteger(value)) return STEP_LIMIT_TOO_BIG;
  return '';
}

/** The first problem of a draft that save_config would refuse for its form, or ''. */
export function draftProblem(config: Partial<Config> | null | undefined): string {
  const providers = config?.providers;
  if (providers && typeof providers === 'object') {
    for (const provider of Object.values(providers)) {
      const windows = provider?.context_windows;
      if (!windows || typeof windows !== 'object') continue;
      for (const value of Object.values(windows)) if (!isWindow(value)) return WINDOW_PROBLEM;
    }
  }
  if (config && 'max_steps' in config) return stepLimitProblem(config.max_steps);
  return '';
}
