// The update banner in Debian's Chromium against the real program and a loopback feed whose package
// is signed with a key pair made by minisign: the check at start raises the banner, "Позже" hides
// it, a check from the settings offers it again, and "Обновить" shows the download until the
// program ends for the installer (a stand-in that records its arguments).

import assert from 'node:assert/strict';
import { existsSync, realpathSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { startFakeChat } from './fakeChat.mjs';
import { startFakeUpdates } from './fakeUpdates.mjs';
import { PATIENCE_MS, binary, launchChromium, mainConfig, openPage, screenshots, startKestrune } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

/** Waits until the stand-in installer has written its record (it runs on after the program). */
async function installerRecord(file, timeout = PATIENCE_MS) {
  const deadline = Date.now() + timeout;
  while (!existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`the installer left no record at ${file}`);
    await delay(20);
  }
  return (await readFile(file, 'utf8')).split('\n').slice(0, -1);
}

describe('the update banner', () => {
  it('appears after the check at start, hides on "Позже", and shows the download until the installer takes over', async () => {
    const scratch = await mkdtemp(path.join(os.tmpdir(), 'kestrune-update-page-'));
    const record = path.join(scratch, 'installer-args');
    let installer = `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\nexit 0\n`;
    installer += '# padding of the stand-in installer package\n'.repeat(5000);
    const feed = await startFakeUpdates({ version: '99.0.0', notes: 'Исправления и новые навыки', packageBytes: installer });
    const feedHeld = feed.holdFeed();
    const chat = await startFakeChat();
    const kestrune = await startKestrune({
      config: mainConfig(chat),
      env: {
        KESTRUNE_UPDATE_URL: feed.url,
        KESTRUNE_UPDATE_PUBKEY: feed.publicKey,
        KESTRUNE_TEST_UPDATE_DELAY_MS: '0',
        // The feed's answer and the package are held until the page shows a state, which a starved
        // machine makes take longer than the updater's own 20 s (the check gave up, or the download
        // stopped and the page offered the update again while the test waited for the program to
        // end): the program waits longer than any of the test's waits.
        KESTRUNE_TEST_UPDATE_TIMEOUT_MS: String(10 * PATIENCE_MS),
      },
    });
    let opened;
    try {
      // The check at start has asked; its answer waits until the page listens.
      await feedHeld.arrived;
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await page.waitForSelector('.composer textarea');
      const { version: current } = (await kestrune.invoke('get_status')).value;
      feedHeld.release();

      const bar = page.locator('.update');
      await bar.getByText('Доступна версия 99.0.0').waitFor();
      await bar.getByText(`(у вас ${current})`).waitFor();
      await bar.getByText('Исправления и новые навыки').waitFor();

      await bar.getByRole('button', { name: 'Позже' }).click();
      await bar.waitFor({ state: 'detached' });

      // A check from the settings finds the release again and the banner comes back.
      await page.getByRole('button', { name: 'Настройки' }).click();
      const dialog = page.getByRole('dialog', { name: 'Настройки' });
      await dialog.getByRole('button', { name: 'Проверить обновления' }).click();
      await dialog.getByText('Доступна 99.0.0 — плашка вверху окна.').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await bar.getByText('Доступна версия 99.0.0').waitFor();
      assert.deepEqual(opened.problems, []);

      // The package stops halfway: the banner shows the share received, and no buttons.
      const packageHeld = feed.holdPackage();
      await bar.getByRole('button', { name: 'Обновить' }).click();
      await packageHeld.arrived;
      await bar.getByText('Загрузка 50% — после неё приложение перезапустится').waitFor();
      assert.equal(await bar.getByRole('button').count(), 0);
      assert.equal(existsSync(record), false);
      packageHeld.release();

      assert.deepEqual(await kestrune.exited, { code: 0, signal: null });
      // The page outlives the program: it says the update is being installed, not the browser's
      // "Failed to fetch", and offers no second install.
      const installing = page.getByRole('alert').filter({ has: page.locator('h2', { hasText: 'Устанавливается обновление' }) });
      await installing.waitFor();
      assert.doesNotMatch(await page.locator('body').textContent(), /Failed to fetch/);
      assert.equal(await bar.getByRole('button', { name: 'Обновить' }).count(), 0);
      await screenshots(page, 'update-installing');
      const args = await installerRecord(record);
      assert.deepEqual(args.slice(0, 4), ['--passive', '--target', path.dirname(realpathSync(binary)), '--pid']);
      assert.match(args[4], /^\d+$/);
      assert.deepEqual(
        feed.requests.filter((r) => r === '/latest.json' || r === '/pkg'),
        ['/latest.json', '/latest.json', '/pkg'],
      );
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
      await feed.close();
      await rm(scratch, { recursive: true, force: true });
    }
  });
});
