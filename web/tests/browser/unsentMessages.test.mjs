// What becomes of a message the user typed when it cannot reach the agent, in Debian's Chromium
// against the real program: a workspace folder moved away while the page is open, a disk with no
// room for the message. The typed text is never lost.

import assert from 'node:assert/strict';
import { rename } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { clickIfShown, launchChromium, screenshots, send, waitForField, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

const TASK = 'Сгруппируй продажи по регионам и построй график';

describe('a send after the workspace folder was moved away', () => {
  it('shows the screen for a gone folder, keeps the text, and the header button chooses the folder again', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const gone = page.getByRole('alert').filter({ has: page.locator('h2', { hasText: 'Рабочая папка не найдена' }) });
      await page.getByText('Что сделать?').waitFor();
      const moved = path.join(kestrune.dirs.home, 'moved-away');
      await rename(kestrune.dirs.workspace, moved);

      await send(page, TASK);
      await gone.waitFor();
      assert.equal(await page.getByText('Что сделать?').count(), 0);
      assert.equal(await page.locator('.composer textarea').inputValue(), TASK);
      // The error line names the screen, not the back-end's lower-case refusal.
      assert.equal(await page.locator('.composer > .hint.err').textContent(), 'Рабочая папка не найдена');
      const folder = page.locator('header button.folder');
      assert.equal(await folder.getAttribute('title'), `Рабочая папка не найдена: ${kestrune.dirs.workspace}`);
      await screenshots(page, 'workspace-gone-after-send');

      // The header's workspace button asks for the folder (here the program's picker) and stores it;
      // the typed text is still there once the folder is back.
      await kestrune.pick('folder', moved);
      await folder.click();
      await gone.waitFor({ state: 'detached' });
      assert.equal((await kestrune.invoke('get_status')).value.config.workspace, moved);
      assert.equal(await page.locator('.composer textarea').inputValue(), TASK);
      // The refusal goes once the page has drawn the folder back, a step after the screen left.
      await page.locator('.composer > .hint.err').waitFor({ state: 'detached' });
    });
  });
});

describe('a workspace folder moved away and back', () => {
  // What the user may do once the folder is back: each makes the page look again. The screen may
  // also have left by itself already (a status the program sent on its own finds the folder back),
  // so the button is clicked only if it is still there.
  const acts = [
    ['the desktop window is activated', ({ kestrune }) => kestrune.emit('window', { type: 'focus', focused: true })],
    ['the page gets the focus', ({ page }) => page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')))],
    ['the page is shown again', ({ page }) => page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')))],
    ['"Выбрать папку заново" is clicked', ({ page }) => clickIfShown(page.getByRole('button', { name: 'Выбрать папку заново' }))],
  ];

  it('leaves the screen for a gone folder by itself, keeping the draft, whatever the user does', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const gone = page.getByRole('alert').filter({ has: page.locator('h2', { hasText: 'Рабочая папка не найдена' }) });
      const sidebar = page.locator('#session-sidebar');
      await page.getByText('Что сделать?').waitFor();
      await page.fill('.composer textarea', TASK);
      const away = path.join(kestrune.dirs.home, 'moved-away');

      for (const [what, act] of acts) {
        await rename(kestrune.dirs.workspace, away);
        // The page learns of it when the user comes back to it.
        await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
        await gone.waitFor();
        await sidebar.getByText('Рабочая папка недоступна', { exact: false }).waitFor();
        if (what === acts[0][0]) await screenshots(page, 'workspace-gone');

        await rename(away, kestrune.dirs.workspace);
        await act({ page, kestrune });
        await gone.waitFor({ state: 'detached' });
        await page.getByText('Что сделать?').waitFor();
        // Nothing was asked: the folder is the one it was, and no chooser opened.
        assert.equal(await page.getByRole('dialog').count(), 0, what);
        assert.equal((await kestrune.invoke('get_status')).value.config.workspace, kestrune.dirs.workspace, what);
        assert.equal(await page.locator('.composer textarea').inputValue(), TASK, what);
        await sidebar.getByText('Рабочая папка недоступна', { exact: false }).waitFor({ state: 'detached' });
      }
    });
  });
});

describe('a send on a full disk', () => {
  it('ends the run with the disk error and puts the text back into the composer', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      await kestrune.fillDisk(kestrune.dirs.workspace);
      await send(page, TASK);
      await page.getByText('На диске нет места (os error 28)').waitFor();
      await waitForField(page, '.composer textarea', TASK);

      // Sent again once there is room, it reaches the agent and leaves the composer.
      await kestrune.fillDisk(null);
      await page.keyboard.press('Enter');
      await waitForField(page, '.composer textarea', '');
      await page.locator('.feed').getByText(TASK).first().waitFor();
    });
  });
});
