// Whether the program behind the page is still there. In a browser the page outlives the program:
// once it has ended (quit, crashed, or replaced by an update's installer), every request fails with
// the browser's own words ("Failed to fetch"), which tell a user nothing. The bridge reports here
// when a request could not reach the program at all and when the event stream is live again; the
// page then says, in words, what happened and what to do.

import { useSyncExternalStore } from 'react';
import { inProgramWindow } from './composer/droppedFiles';

/** The words that tell how to go on, for a page in the program's own window or in a browser. */
export interface ProgramTexts {
  notRunningBody: string;
  notRunningText: string;
  updatingBody: string;
  updatingText: string;
}

/**
 * The program's window goes with the program, and a new start opens a new one: it is enough to
 * start Kestrune again. A browser was pointed at the address that `kestrune --headless` printed:
 * the new start prints a new one, which the browser must open.
 */
export function programTexts(windowed: boolean): ProgramTexts {
  const startAgain = windowed
    ? 'запустите Kestrune снова.'
    : 'запустите Kestrune снова (kestrune --headless) и откройте новый адрес, который он напечатает.';
  const installerCloses = 'Kestrune закрылся, чтобы установщик заменил его файлы';
  return {
    notRunningBody: `Программа завершилась, и эта страница больше с ней не связана. Чтобы продолжить, ${startAgain}`,
    notRunningText: `Kestrune не запущен: программа завершилась. Чтобы продолжить, ${startAgain}`,
    updatingBody: windowed
      ? `${installerCloses}, и установщик сам запустит новую версию.`
      : `${installerCloses}, и установщик сам запустит новую версию. ` +
        `Эта страница с программой больше не связана: после установки ${startAgain}`,
    updatingText: `Устанавливается обновление: ${installerCloses}. После установки ${startAgain}`,
  };
}

const texts = programTexts(inProgramWindow());

export const NOT_RUNNING_TITLE = 'Kestrune не запущен';
export const NOT_RUNNING_BODY = texts.notRunningBody;
/** The same in one sentence, for the error line of an action. */
export const NOT_RUNNING_TEXT = texts.notRunningText;

export const UPDATING_TITLE = 'Устанавливается обновление';
export const UPDATING_BODY = texts.updatingBody;
export const UPDATING_TEXT = texts.updatingText;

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
