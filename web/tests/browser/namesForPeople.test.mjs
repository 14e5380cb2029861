// Names for people in the parts of the page that the review drawer does not reach, in Debian's
// Chromium against the real program run headless: the folder chooser tells `proj ` from `proj` and
// chooses each exactly, and a file tool's card reads the model's escaped names (a folder from a Mac)
// as their letters, with the tag that tells the decomposed twin apart.

import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { textReply, toolReply } from './fakeChat.mjs';
import { launchChromium, openPage, screenshots, send, startKestrune, waitForField, waitForText, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

// "Новый проект Ёлки" as a Mac stores it (й and Ё decomposed), and as the program shows it to the model.
const MAC_FOLDER = 'Новыи\u0306 проект Е\u0308лки';
const MAC_SHOWN = 'Новыи\\xCC\\x86 проект Е\\xCC\\x88лки';

describe('names for people', () => {
  it('the folder chooser marks twins, keeps a clicked one exactly and never trims a typed path into its twin', async () => {
    const kestrune = await startKestrune();
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await page.setViewportSize({ width: 1200, height: 780 });
      const home = kestrune.dirs.home;
      for (const name of ['proj', 'proj ', MAC_FOLDER]) await mkdir(path.join(home, name));
      await waitForText(page, '.onb-card h1', 'Kestrune');

      await page.getByRole('button', { name: 'Выбрать…' }).click();
      const chooser = page.getByRole('dialog', { name: 'Выбор папки' });
      await chooser.waitFor();
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', home);
      const entry = (name) => chooser.getByRole('button', { name, exact: true });
      await entry('proj‹␣›').waitFor();
      assert.equal(await entry('proj').count(), 1);
      assert.equal(await entry(`${MAC_FOLDER} ‹NFD›`).count(), 1);
      const shown = await chooser.locator('.folder-browser-entry').allTextContents();
      assert.ok(shown.includes('proj␣') && shown.includes('proj') && shown.includes(`${MAC_FOLDER}NFD`), shown.join(' | '));
      await screenshots(page, 'chooser-twins');

      const choose = chooser.getByRole('button', { name: 'Выбрать эту папку' });
      const field = chooser.getByLabel('Путь');
      // Clicked: the folder with the end space, exactly.
      await entry('proj‹␣›').click();
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', `${home}/proj `);
      await waitForText(page, '.folder-browser-readable', `${home}/proj␣`);
      assert.equal(await choose.isDisabled(), false);
      // Typed beside it, its twin is another folder: no choice until it is opened.
      await field.fill(`${home}/proj`);
      assert.equal(await choose.isDisabled(), true);
      // Typed with the end space and opened, it is that folder and no other.
      await field.fill(`${home}/proj `);
      await chooser.getByRole('button', { name: 'Перейти' }).click();
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', `${home}/proj `);
      await page.waitForFunction(() => !document.querySelector('.folder-browser-foot .primary')?.disabled);
      await screenshots(page, 'chooser-twin-open');
      await choose.click();
      await chooser.waitFor({ state: 'detached' });
      await waitForField(page, 'input[aria-label="Рабочая папка Kestrune"]', `${home}/proj `);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
    }
  });

  it("a file tool's card reads a Mac folder's escaped name as its letters, and a file's place is quoted for a terminal", async () => {
    await withMainScreen(browser, { permissions: { write: 'allow' } }, async ({ page, chat, kestrune }) => {
      const ws = kestrune.dirs.workspace;
      await mkdir(path.join(ws, MAC_FOLDER));
      await writeFile(path.join(ws, MAC_FOLDER, 'Отче\u0308т.txt'), 'итоги');
      chat.push(
        toolReply([
          { id: 'call_1', name: 'glob', args: { pattern: `${MAC_SHOWN}/*.txt` } },
          { id: 'call_2', name: 'list', args: { path: MAC_SHOWN } },
          { id: 'call_3', name: 'write', args: { path: 'план на май.txt\\x20', content: 'план' } },
        ]),
      );
      chat.push(textReply('Нашёл отчёт и записал план.', { delay: 0 }));
      await send(page, 'Что в папке?');
      await waitForText(page, '.end > span', 'Готово · файлов на приёмке: 1');

      const glob = page.locator('.tool').nth(0);
      const list = page.locator('.tool').nth(1);
      assert.equal(await glob.locator('.sum').textContent(), `${MAC_FOLDER}NFD/*.txt`);
      assert.equal(await list.locator('.sum').textContent(), `${MAC_FOLDER}NFD`);
      await glob.locator('.tool-head').click();
      await list.locator('.tool-head').click();
      await waitForText(page, '.tool .tool-output', `${MAC_FOLDER}NFD/Отче\u0308т.txtNFD`);
      assert.match(await list.locator('.tool-output').textContent(), new RegExp(`^Отче\u0308т.txtNFD {2}\\(`));
      assert.equal(await glob.locator('.tool-args').textContent(), `{\n  "pattern": "${MAC_FOLDER}NFD/*.txt"\n}`);
      assert.equal(await glob.locator('.sum .name-nfd').getAttribute('title').then((t) => /разложенной/.test(t)), true);
      await glob.scrollIntoViewIfNeeded();
      await screenshots(page, 'tool-cards');

      // The written file's place: as it is for a file manager, quoted for a terminal.
      await page.locator('.run-file .file-link').first().click();
      await waitForText(page, '.viewer .viewer-text', 'план');
      await page.getByRole('button', { name: 'Где лежит файл' }).click();
      const forManager = await page.getByRole('textbox', { name: 'Для файлового менеджера' }).inputValue();
      const forShell = await page.getByRole('textbox', { name: 'Для терминала' }).inputValue();
      assert.ok(forManager.endsWith('/план на май.txt '), forManager);
      assert.ok(forShell.startsWith("'/") && forShell.endsWith("/план на май.txt '"), forShell);
      await screenshots(page, 'file-place');
    });
  });
});
