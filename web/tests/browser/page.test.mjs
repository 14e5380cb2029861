// The page in Debian's Chromium against the real program: it loads from the embedded assets,
// picks its screen from the stored configuration, follows status events, draws the themes and
// shows a command's failure as the back-end wrote it.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  PATIENCE_MS,
  configWith,
  drawnTheme,
  launchChromium,
  openPage,
  startKestrune,
  waitForSettledStatus,
  waitForText,
  within,
} from './support.mjs';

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
        // The page's own catalog answer is drawn once the skill list shows; no error came with it.
        await page.getByRole('button', { name: 'Выбрать навыки вручную' }).click();
        await page.locator('.skill-options label').first().waitFor();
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
      const status = await waitForSettledStatus(page, kestrune);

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
  // Each case starts the program with its theme stored, so every status the back-end sends on its
  // own (skill seeding and the Python check finish at no fixed moment) carries that same theme and
  // changes nothing on the page. The page applies a theme only when the chosen one changes.
  const cases = [
    // [stored theme, system scheme at first, drawn, system scheme after, drawn after]
    ['dark', 'light', DARK, 'dark', DARK],
    ['dark', 'dark', DARK, 'light', DARK],
    ['light', 'light', LIGHT, 'dark', LIGHT],
    ['system', 'light', LIGHT, 'dark', DARK],
    ['system', 'dark', DARK, 'light', LIGHT],
  ];
  for (const [theme, first, drawn, after, drawnAfter] of cases) {
    it(`"${theme}" with a ${first} system draws ${drawn.attribute}; a switch to ${after} draws ${drawnAfter.attribute}`, async () => {
      const config = withWorkspace({ onboarding_complete: true, theme });
      await withProgram(config, { colorScheme: first }, async ({ page }) => {
        await waitForText(page, '.ws .brand', 'Kestrune');
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, drawn.attribute);
        assert.deepEqual(await drawnTheme(page), drawn);
        await page.emulateMedia({ colorScheme: after });
        // The page hears of the switch within the next rendering step, before its frame callbacks.
        await page.waitForFunction((scheme) => matchMedia(`(prefers-color-scheme: ${scheme})`).matches, after);
        await within(
          page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))),
          'two animation frames of the page',
        );
        assert.deepEqual(await drawnTheme(page), drawnAfter);
      });
    });
  }

  it('without the attribute (before the script has run) follows the system preference', async () => {
    const config = withWorkspace({ onboarding_complete: true, theme: 'light' });
    const kestrune = await startKestrune({ config });
    const context = await browser.newContext({ colorScheme: 'dark' });
    context.setDefaultTimeout(PATIENCE_MS);
    try {
      const page = await context.newPage();
      // Only the script is held back: the document and its stylesheet load as always, and nothing
      // can set the attribute afterwards.
      await page.route(/\/assets\/index-[\w-]+\.js$/, (route) => route.abort());
      await page.goto(kestrune.url);
      await page.waitForFunction(() => document.styleSheets.length === 1);
      const { attribute, ...shown } = await drawnTheme(page);
      const { attribute: _, ...dark } = DARK;
      assert.equal(attribute, null);
      assert.deepEqual(shown, dark);
      await page.emulateMedia({ colorScheme: 'light' });
      const { attribute: __, ...light } = LIGHT;
      const { attribute: none, ...shownLight } = await drawnTheme(page);
      assert.equal(none, null);
      assert.deepEqual(shownLight, light);
    } finally {
      await context.close();
      await kestrune.stop();
    }
  });
});
