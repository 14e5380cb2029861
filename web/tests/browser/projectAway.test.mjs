// A connected project folder moved away while the program runs, in Debian's Chromium against the real
// program: without any action of the user's the header, the projects panel and the sidebar say it is
// unavailable with its place, and the waiting file says why it cannot be accepted; moved back, the
// header is as before and the waiting file says again that it replaces the user's file.

import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchChromium, screenshots, waitForText, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

describe('a connected project folder moved away and back', () => {
  it('is said unavailable with its place everywhere, and its return is shown before any accept', async () => {
    let folder;
    const overrides = (dirs) => {
      folder = path.join(dirs.home, 'Клиенты', 'Альфа');
      mkdirSync(folder, { recursive: true });
      writeFileSync(path.join(folder, 'таблица.csv'), 'старая');
      return { project_folders: [{ id: 'alpha', path: folder }], active_project: 'alpha' };
    };
    await withMainScreen(browser, overrides, async ({ page, kestrune }) => {
      await page.setViewportSize({ width: 1200, height: 780 });
      const status = (await kestrune.invoke('get_status')).value;
      const out = path.join(kestrune.dirs.workspace, '.kestrune', 'sessions', status.session, 'out');
      mkdirSync(path.join(out, '@projects', 'alpha'), { recursive: true });
      writeFileSync(path.join(out, '@projects', 'alpha', 'таблица.csv'), 'новая');
      await waitForText(page, '.project-btn', 'Проект: Альфа ▾');

      const moved = `${folder}.moved`;
      renameSync(folder, moved);
      await waitForText(page, '.project-btn', 'Проект: Альфа — папка недоступна ▾');
      const title = await page.locator('.project-btn').getAttribute('title');
      assert.ok(title.startsWith(`Папка проекта недоступна: ${folder} — её нет на месте`), title);
      const trouble = page.locator('.session-folder-trouble');
      assert.equal(await trouble.textContent(), `Папка «Альфа» недоступна${folder}`);
      assert.equal(await trouble.getAttribute('title'), title);
      await page.locator('.review-trigger').first().click();
      await page.getByText(/Файл ждёт на проверке/).waitFor();
      assert.equal(await page.getByText('заменит существующий файл').count(), 0);
      await page.keyboard.press('Escape');
      await page.locator('.project-btn').click();
      await page.locator('.project-choice.unavailable').getByText('Папка недоступна').waitFor();
      await screenshots(page, 'project-away-drawer');
      await page.keyboard.press('Escape');
      await screenshots(page, 'project-away-header');

      renameSync(moved, folder);
      await waitForText(page, '.project-btn', 'Проект: Альфа ▾');
      assert.equal(await page.locator('.session-folder-trouble').count(), 0);
      await page.locator('.review-trigger').first().click();
      await page.getByText('· заменит существующий файл').waitFor();
    });
  });
});
