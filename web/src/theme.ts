// Theme handling. The page's colours follow the root element's data-theme attribute, which is
// always "light" or "dark" once set; the remembered choice may also be "system", which follows
// the operating system's colour-scheme preference live.

import { appWindow } from './bridge';

export type ThemeChoice = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function darkQuery(): MediaQueryList | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null;
  return window.matchMedia(DARK_QUERY);
}

export function systemPrefersDark(): boolean {
  return darkQuery()?.matches ?? false;
}

/** Anything but "light" or "dark" (a missing value included) means "system". */
export function normalizeTheme(value: unknown): ThemeChoice {
  return value === 'light' || value === 'dark' ? value : 'system';
}

export function resolveTheme(value: unknown, prefersDark: boolean = systemPrefersDark()): ResolvedTheme {
  const choice = normalizeTheme(value);
  if (choice === 'system') return prefersDark ? 'dark' : 'light';
  return choice;
}

let remembered: ThemeChoice = 'system';
// The window refuses theme requests; after the first refusal the page stops asking.
let windowThemeRefused = false;

export function rememberedTheme(): ThemeChoice {
  return remembered;
}

export function applyTheme(value: unknown): void {
  remembered = normalizeTheme(value);
  const resolved = resolveTheme(remembered);
  document.documentElement.setAttribute('data-theme', resolved);
  if (windowThemeRefused) return;
  try {
    appWindow.setTheme(resolved).catch(() => {
      windowThemeRefused = true;
    });
  } catch {
    windowThemeRefused = true;
  }
}

/** Re-applies "system" whenever the operating system switches between light and dark. */
export function watchSystemTheme(): () => void {
  const query = darkQuery();
  if (!query) return () => {};
  const onChange = () => {
    if (remembered === 'system') applyTheme('system');
  };
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}
