import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the operating system's colour-scheme preference that tests can flip.
function installColorScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, cb: () => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: () => void) => listeners.delete(cb),
  };
  window.matchMedia = vi.fn(() => query as unknown as MediaQueryList);
  return {
    set(next: boolean) {
      dark = next;
      for (const cb of [...listeners]) cb();
    },
  };
}

async function freshTheme() {
  vi.resetModules();
  const theme = await import('../../src/theme');
  const bridge = await import('../../src/bridge');
  return { ...theme, appWindow: bridge.appWindow };
}

const attr = () => document.documentElement.getAttribute('data-theme');

beforeEach(() => document.documentElement.removeAttribute('data-theme'));
afterEach(() => vi.restoreAllMocks());

describe('resolveTheme', () => {
  it.each([
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    [undefined, true, 'dark'],
    ['', false, 'light'],
    ['Dark', true, 'dark'],
    ['Dark', false, 'light'],
  ])('%j with a dark system preference %s resolves to %s', async (value, prefersDark, resolved) => {
    const { resolveTheme } = await freshTheme();
    expect(resolveTheme(value, prefersDark)).toBe(resolved);
  });
});

describe('applyTheme', () => {
  it('marks the root element and remembers anything unknown as system', async () => {
    installColorScheme(true);
    const { applyTheme, rememberedTheme } = await freshTheme();
    applyTheme('light');
    expect([attr(), rememberedTheme()]).toEqual(['light', 'light']);
    applyTheme('sepia');
    expect([attr(), rememberedTheme()]).toEqual(['dark', 'system']);
  });

  it('asks the window once, and stops asking after the refusal', async () => {
    installColorScheme(false);
    const { applyTheme, appWindow } = await freshTheme();
    const setTheme = vi.spyOn(appWindow, 'setTheme');
    applyTheme('dark');
    expect(setTheme).toHaveBeenCalledWith('dark');
    await Promise.allSettled([setTheme.mock.results[0].value]);
    applyTheme('light');
    applyTheme('system');
    expect(setTheme).toHaveBeenCalledTimes(1);
    expect(attr()).toBe('light');
  });

  it('follows the system live only while the choice is system', async () => {
    const system = installColorScheme(false);
    const { applyTheme, watchSystemTheme } = await freshTheme();
    const stop = watchSystemTheme();
    applyTheme('system');
    expect(attr()).toBe('light');
    system.set(true);
    expect(attr()).toBe('dark');

    applyTheme('light');
    system.set(false);
    system.set(true);
    expect(attr()).toBe('light');

    applyTheme('system');
    stop();
    system.set(false);
    expect(attr()).toBe('dark');
  });
});
