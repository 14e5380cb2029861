// A file of a connected folder, in Debian's Chromium against the real program run headless: attached
// with the paperclip through the page's own file chooser, it is shown by the folder's name and the
// path inside it, never by the folder's id — in the composer's chip, in the sent message's chip and
// in the viewer, whose head names the file once. A chip too narrow for the path cuts its middle and
// keeps the file's name. The model still gets the path it knows.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { textReply } from './fakeChat.mjs';
import { launchChromium, screenshots, send, waitForField, waitForText, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

const PROJECT = 'p-ce641f1bbecf5fe82a7d0c11';
const FOLDER = 'Отчёты за квартал 2026';
const INSIDE = 'материалы/черновики/сводка-по-регионам.md';
const SHOWN = `${FOLDER}/${INSIDE}`;
const NAME = 'сводка-по-регионам.md';
const TEXT = '# Сводка\n\nВыручка по регионам выросла.';

/** What a chip shows and whether its text fits it. */
function chipState(page, selector) {
  return page.evaluate((s) => {
    const chip = document.querySelector(s);
    const name = chip?.querySelector('.chip-name');
    return chip && name
      ? { text: name.textContent, title: chip.title, fits: name.scrollWidth <= name.clientWidth }
      : null;
  }, selector);
}

/** The chip shows the folder's name at its start and the whole file name at its end. */
function assertChip(state, where) {
  assert.ok(state, `no chip in ${where}`);
  assert.equal(state.title, SHOWN, where);
  assert.ok(state.fits, `${where}: ${state.text} overflows`);
  assert.ok(state.text.startsWith(FOLDER.slice(0, 3)), `${where}: ${state.text}`);
  assert.ok(state.text.endsWith(`/${NAME}`), `${where}: ${state.text}`);
  assert.ok(!state.text.includes('@projects') && !state.text.includes(PROJECT), `${where}: ${state.text}`);
}

describe('a connected folder’s file', () => {
  it('is attached, sent and viewed by the folder’s name, the chip keeping the file’s name', async () => {
    let folder;
    const overrides = (dirs) => {
      folder = path.join(dirs.home, FOLDER);
      mkdirSync(path.join(folder, path.dirname(INSIDE)), { recursive: true });
      writeFileSync(path.join(folder, INSIDE), TEXT);
      return { project_folders: [{ id: PROJECT, path: folder }] };
    };
    await withMainScreen(browser, overrides, async ({ page, chat, kestrune }) => {
      await page.setViewportSize({ width: 1200, height: 780 });

      // Without a window the paperclip opens the page's own chooser.
      await page.getByRole('button', { name: 'Приложить файл' }).click();
      const chooser = page.getByRole('dialog', { name: 'Выбор файла' });
      await chooser.waitFor();
      // It opens at the home folder; the path is typed once that is listed.
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', kestrune.dirs.home);
      await chooser.getByLabel('Путь').fill(path.join(folder, path.dirname(INSIDE)));
      await chooser.getByRole('button', { name: 'Перейти' }).click();
      await chooser.getByRole('button', { name: NAME }).click();
      await chooser.getByRole('button', { name: 'Выбрать файл' }).click();
      await chooser.waitFor({ state: 'detached' });

      const draftChip = '.composer .chip';
      await page.waitForSelector(draftChip);
      // Too long for its pill: cut in the middle, the folder's name first and the file's name last.
      await page.waitForFunction((s) => document.querySelector(s)?.textContent?.includes('…'), `${draftChip} .chip-name`);
      assertChip(await chipState(page, draftChip), 'the composer');
      assert.equal(await page.getByRole('button', { name: `Убрать ${SHOWN}` }).count(), 1);
      await screenshots(page, 'connected-file-chip');
      // The cut is measured again at the smaller window size.
      await page.setViewportSize({ width: 900, height: 580 });
      assertChip(await chipState(page, draftChip), 'the composer at 900 pixels');
      await page.setViewportSize({ width: 1200, height: 780 });

      chat.push(textReply('Прочитал сводку.', { delay: 0 }));
      await send(page, 'Перескажи сводку');
      await waitForText(page, '.end > span', 'Готово');
      // The model got the path it knows.
      assert.ok(JSON.stringify(chat.requests[0].messages).includes(`@projects/${PROJECT}/${INSIDE}`));

      const sentChip = '.msg.user .chip';
      await page.waitForFunction((s) => document.querySelector(s)?.textContent?.includes('…'), `${sentChip} .chip-name`);
      assertChip(await chipState(page, sentChip), 'the sent message');
      assert.ok(!(await page.locator('.feed').textContent()).includes('@projects'));

      // The viewer names the file once, then the folder it lies in by the folder's name.
      await page.locator(sentChip).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Открыть в просмотрщике' }).click();
      const viewer = page.getByRole('dialog', { name: NAME });
      await waitForText(page, '.viewer .viewer-text', TEXT);
      const head = await viewer.locator('.viewer-head').evaluate((el) => ({
        name: el.querySelector('.viewer-name')?.textContent,
        where: el.querySelector('.viewer-where')?.textContent,
        title: el.querySelector('.viewer-where')?.getAttribute('title'),
        text: el.textContent,
      }));
      assert.deepEqual(head, {
        name: NAME,
        where: `${FOLDER}/${path.dirname(INSIDE)}`,
        title: SHOWN,
        text: `${NAME}${FOLDER}/${path.dirname(INSIDE)}✕`,
      });
      await screenshots(page, 'connected-file-viewer');
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });
      await screenshots(page, 'connected-file-sent');
    });
  });
});
