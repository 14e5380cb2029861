// The page in Debian's Chromium against the real program: it loads from the embedded assets,
// picks its screen from the stored configuration, follows status events, draws the themes and
// shows a command's failure as the back-end wrote it.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { configWith, drawnTheme, launchChromium, openPage, startKestrune, waitForText } from './support.mjs';

const LIGHT = { attribute: 'light', bg: '#f6f6f4', bad: '#c0392b', scheme: 'light' };
const DARK = { attribute: 'dark', bg: '#17181a', bad: '#c0392b', scheme: 'dark' };

/** A configuration whose workspace is the test's own folder. */
function withWorkspace(overrides) {
  return (dirs) => configWith({ workspace: dirs.workspace, ...overrides });
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

/** Runs `body` with a fresh program and one page on it. */
async function withProgram(config, pageOptions, body) {
  const kestrune = await startKestrune({ config });
  let opened;
  try {
    opened = await openPage(browser, kestrune, pageOptions);
    await body({ kestrune, ...opened });
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened?.context.close();
    await kestrune.stop();
  }
}

describe('first start', () => {
  it('loads one script and one stylesheet from the program and opens the wizard at the folder step', async () => {
    await withProgram(undefined, {}, async ({ page, main, requests }) => {
      assert.equal(main.status(), 200);
      await waitForText(page, '.onb-card h1', 'Kestrune');
      await waitForText(page, '.steps .on', '1. Папка');

      assert.equal(await page.title(), 'Kestrune');
      const doc = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL(l.href).pathname),
        scripts: [...document.querySelectorAll('script')].map((s) => ({ src: new URL(s.src).pathname, type: s.type })),
        sheetsLoaded: document.styleSheets.length,
      }));
      assert.equal(doc.lang, 'ru');
      assert.match(doc.styles.join(), /^\/assets\/index-[\w-]+\.css$/);
      assert.equal(doc.scripts.length, 1);
      assert.match(doc.scripts[0].src, /^\/assets\/index-[\w-]+\.js$/);
      assert.equal(doc.scripts[0].type, 'module');
      assert.equal(doc.sheetsLoaded, 1);

      // Nothing but the program's own addresses, and nothing beyond what the start needs.
      const allowed = new Set(['/', '/bootstrap', '/ipc/get_status', '/ipc/onboarding_catalog', '/events', ...doc.styles, doc.scripts[0].src]);
      assert.deepEqual(requests.filter((p) => !allowed.has(p)), []);
    });
  });
});

describe('screen choice from the stored configuration', () => {
  it('opens the wizard at the model step when the active provider has no model', async () => {
    const config = withWorkspace({ active: 'openai' });
    await withProgram(config, {}, async ({ page }) => {
      await waitForText(page, '.onb-card h1', 'Kestrune');
      await waitForText(page, '.steps .on', '2. Модель');
    });
  });

  it('opens the skills set-up before its first completion and shows the catalog failure unchanged', async () => {
    await withProgram(withWorkspace({ onboarding_complete: false }), {}, async ({ page, kestrune }) => {
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      assert.equal(await page.locator('text=Вернуться без изменений').count(), 0);
      const direct = await kestrune.invoke('onboarding_catalog');
      if (direct.ok) {
        assert.equal(await page.locator('.hint.err').count(), 0);
      } else {
        await waitForText(page, '.hint.err', direct.error);
      }
    });
  });

  it('opens the main screen for a complete configuration, and the skills set-up from it and back', async () => {
    await withProgram(withWorkspace({ onboarding_complete: true }), {}, async ({ page }) => {
      await waitForText(page, '.ws .brand', 'Kestrune');
      await page.locator('.ws button.skills-pill').click();
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      await page.getByRole('button', { name: 'Вернуться без изменений' }).click();
      await waitForText(page, '.ws .brand', 'Kestrune');
    });
  });
});

describe('status events', () => {
  it('replace the page status: a changed snapshot changes what the page shows', async () => {
    await withProgram(withWorkspace({ onboarding_complete: true }), {}, async ({ page, kestrune }) => {
      await waitForText(page, '.ws .brand', 'Kestrune');
      const { value: status } = await kestrune.invoke('get_status');

      await kestrune.emit('status', { ...status, skills: { loaded: true, count: 42 } });
      await waitForText(page, '.ws button.skills-pill', 'Скилы: 42');

      await kestrune.emit('status', { ...status, config: { ...status.config, workspace: null } });
      await waitForText(page, '.steps .on', '1. Папка');

      // A snapshot with a null set-up and empty fields still renders.
      await kestrune.emit('status', { ...status, py_setup: null, skills: {}, memory: {}, python: {}, queue: [] });
      await waitForText(page, '.ws button.skills-pill', 'Скилы: загрузка…');
    });
  });
});

describe('themes', () => {
  it('draws light, dark and the system preference, following the system live only for "system"', async () => {
    const config = withWorkspace({ onboarding_complete: true, theme: 'dark' });
    await withProgram(config, { colorScheme: 'light' }, async ({ page, kestrune }) => {
      await waitForText(page, '.ws .brand', 'Kestrune');
      assert.deepEqual(await drawnTheme(page), DARK);
      const { value: status } = await kestrune.invoke('get_status');
      const themed = (theme) => kestrune.emit('status', { ...status, config: { ...status.config, theme } });

      await themed('light');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      assert.deepEqual(await drawnTheme(page), LIGHT);
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.deepEqual(await drawnTheme(page), LIGHT);

      await themed('system');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      assert.deepEqual(await drawnTheme(page), DARK);
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      assert.deepEqual(await drawnTheme(page), LIGHT);

      // Without the attribute (as before the script set it) the system preference decides.
      // With "light" chosen, the system switch below leaves the attribute alone.
      await themed('light');
      await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
      await page.emulateMedia({ colorScheme: 'dark' });
      const { attribute, ...drawn } = await drawnTheme(page);
      const { attribute: _, ...dark } = DARK;
      assert.equal(attribute, null);
      assert.deepEqual(drawn, dark);
    });
  });
});
