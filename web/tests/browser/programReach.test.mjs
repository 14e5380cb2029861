// What the page says, in Debian's Chromium against the real program, when what it works with is not
// there: an address without the launch's key, a program that has ended, a workspace folder that was
// moved away since it was chosen.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeChat } from './fakeChat.mjs';
import { PATIENCE_MS, launchChromium, mainConfig, openPage, screenshots, startKestrune } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

describe('an address without the launch key', () => {
  it('is told in words, as a stale key is, not as a bad request', async () => {
    const kestrune = await startKestrune();
    const context = await browser.newContext();
    context.setDefaultTimeout(PATIENCE_MS);
    try {
      for (const address of [kestrune.origin, `${kestrune.origin}#token=`, `${kestrune.origin}#token=stale`]) {
        const page = await context.newPage();
        await page.goto(address);
        const fatal = page.locator('.fatal');
        await fatal.waitFor();
        const text = await fatal.textContent();
        assert.match(text, /^Ошибка запуска: Эта страница открыта без ключа доступа/, address);
        assert.doesNotMatch(text, /HTTP 400|token required/, address);
        await page.close();
      }
    } finally {
      await context.close();
      await kestrune.stop();
    }
  });
});

describe('a program that has ended', () => {
  it('is said to be not running, with how to start it again, over the screen and in an action’s error line', async () => {
    const chat = await startFakeChat();
    const kestrune = await startKestrune({ config: mainConfig(chat) });
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      const composer = page.locator('.composer textarea');
      await composer.waitFor();
      await composer.fill('черновик');
      await composer.focus();
      await kestrune.stop({ keep: true });

      const notice = page.getByRole('alert').filter({ has: page.locator('h2', { hasText: 'Kestrune не запущен' }) });
      await notice.waitFor();
      // Started headless, the program is named as such, and nothing else is.
      const text = await notice.textContent();
      assert.match(text, /Чтобы продолжить, запустите Kestrune снова \(kestrune --headless\) и откройте новый адрес/);
      assert.doesNotMatch(text, /scripts\/run/);

      // The notice is modal: keys typed now reach neither the composer nor anything behind it.
      assert.equal(await page.evaluate(() => document.querySelector('.program-gone')?.contains(document.activeElement)), true);
      await page.keyboard.type('лишнее');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Tab');
      await page.keyboard.type('ещё');
      await page.keyboard.press('Escape');
      await composer.click({ force: true }).catch(() => {});
      await page.keyboard.type('и ещё');
      assert.equal(await composer.inputValue(), 'черновик');
      await notice.waitFor();
      await screenshots(page, 'program-gone');

      // An action's own failure says the same, never the browser's "Failed to fetch".
      const shown = await page.evaluate(async () => {
        const res = [...document.querySelectorAll('.hint.err, [role=alert]')].map((e) => e.textContent);
        return res.join('\n');
      });
      assert.doesNotMatch(shown, /Failed to fetch/);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});

describe('a workspace folder that is gone', () => {
  it('is said at once, the sidebar offers nothing to start, and choosing a folder again brings the main screen back', async () => {
    const chat = await startFakeChat();
    let moved;
    const kestrune = await startKestrune({
      config: mainConfig(chat, (dirs) => {
        moved = path.join(dirs.home, 'moved-away');
        return { workspace: moved };
      }),
    });
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      const notice = page.getByRole('alert').filter({ has: page.locator('h2', { hasText: 'Рабочая папка не найдена' }) });
      await notice.waitFor();
      assert.match(await notice.textContent(), new RegExp(`Папки ${moved.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} больше нет`));
      assert.equal(await page.getByText('Что сделать?').count(), 0);
      await screenshots(page, 'workspace-gone');

      // The sidebar says why it is empty and starts no session that could not run.
      const sidebar = page.locator('#session-sidebar');
      await sidebar.getByText('Рабочая папка недоступна — сессии появятся, когда вы выберете её заново.').waitFor();
      assert.equal(await sidebar.getByText('Здесь появятся ваши сессии').count(), 0);
      assert.equal(await sidebar.getByRole('button', { name: '+ Новая сессия' }).isDisabled(), true);

      // The button asks for the folder at once (here the program's picker) and stores it.
      const again = path.join(kestrune.dirs.home, 'found-again');
      await mkdir(again);
      await kestrune.pick('folder', again);
      await notice.getByRole('button', { name: 'Выбрать папку заново' }).click();
      await notice.waitFor({ state: 'detached' });
      await page.getByText('Что сделать?').waitFor();
      // Looked for once the choice has landed: a settings dialog opened on the way would show by now.
      assert.equal(await page.getByRole('dialog', { name: 'Настройки' }).count(), 0);
      assert.equal((await kestrune.invoke('get_status')).value.config.workspace, again);
      assert.equal(await sidebar.getByRole('button', { name: '+ Новая сессия' }).isDisabled(), false);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});
