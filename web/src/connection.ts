// Whether the program behind the page is still there. In a browser the page outlives the program:
// once it has ended (quit, crashed, or replaced by an update's installer), every request fails with
// the browser's own words ("Failed to fetch"), which tell a user nothing. The bridge reports here
// when a request could not reach the program at all and when the event stream is live again; the
// page then says, in words, what happened and what to do.

import { useSyncExternalStore } from 'react';

const START_AGAIN =
  'запустите Кеструн снова (scripts/run или kestrune --headless) и откройте новый адрес, который он напечатает.';

export const NOT_RUNNING_TITLE = 'Кеструн не запущен';
export const NOT_RUNNING_BODY = `Программа завершилась, и эта страница больше с ней не связана. Чтобы продолжить, ${START_AGAIN}`;
/** The same in one sentence, for the error line of an action. */
export const NOT_RUNNING_TEXT = `Кеструн не запущен: программа завершилась. Чтобы продолжить, ${START_AGAIN}`;

export const UPDATING_TITLE = 'Устанавливается обновление';
export const UPDATING_BODY =
  'Кеструн закрылся, чтобы установщик заменил его файлы, и установщик сам запустит новую версию. ' +
  `Эта страница с программой больше не связана: если вы работали в браузере, после установки ${START_AGAIN}`;
export const UPDATING_TEXT = `Устанавливается обновление: Кеструн закрылся, чтобы установщик заменил его файлы. После установки ${START_AGAIN}`;

export type Reach = 'running' | 'gone' | 'updating';

let reached = true;
let installing = false;
const listeners = new Set<() => void>();

function state(): Reach {
  if (reached) return 'running';
  return installing ? 'updating' : 'gone';
}

function changed(): void {
  for (const listener of [...listeners]) listener();
}

/** Called by the bridge: false when a request could not reach the program, true when it answered. */
export function setReached(next: boolean): void {
  if (reached === next) return;
  reached = next;
  changed();
}

/** Set while an update's install was asked for and has not failed: its end is the installer's start. */
export function setInstalling(next: boolean): void {
  if (installing === next) return;
  installing = next;
  changed();
}

/** The words for a request that could not reach the program. */
export function unreachableText(): string {
  return installing ? UPDATING_TEXT : NOT_RUNNING_TEXT;
}

export function reachNow(): Reach {
  return state();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useReach(): Reach {
  return useSyncExternalStore(subscribe, state, state);
}
