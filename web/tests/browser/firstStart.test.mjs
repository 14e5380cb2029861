// A first start without a window, as a new user meets it: the program runs headless from an empty
// home, the page opens at the first-run wizard, the workspace is chosen in the page's own folder
// browser (no native picker can appear, and no answer is queued for one), the model is set, the
// skills are taken as offered, and the first message gets the fake model's answer. Nothing is
// written for the program by hand.

import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeChat, textReply } from './fakeChat.mjs';
import { launchChromium, openPage, screenshots, send, startKestrune, waitForField, waitForText } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

describe('a first start without a window', () => {
  it('chooses the workspace in the page and reaches a first answer', async () => {
    const chat = await startFakeChat();
    const kestrune = await startKestrune();
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await page.setViewportSize({ width: 1200, height: 780 });
      await waitForText(page, '.onb-card h1', 'Kestrune');
      assert.equal(await page.getByRole('button', { name: 'Дальше' }).isDisabled(), true);

      // "Выбрать…" opens the page's browser at the home folder: folders only, hidden ones left out.
      await page.getByRole('button', { name: 'Выбрать…' }).click();
      const browserDialog = page.getByRole('dialog', { name: 'Выбор папки' });
      await browserDialog.waitFor();
      await waitForText(page, '.folder-browser-list li:nth-child(2) span', 'work');
      assert.equal(await browserDialog.getByLabel('Путь').inputValue(), kestrune.dirs.home);
      await screenshots(page, 'wizard-folder-browser');

      // A typed path that is not there is refused in words; the home folder stays listed.
      await browserDialog.getByLabel('Путь').fill(`${kestrune.dirs.home}/нет-такой`);
      await browserDialog.getByRole('button', { name: 'Перейти' }).click();
      await waitForText(
        page,
        '.folder-browser-error',
        `Папка не найдена: «${kestrune.dirs.home}/нет-такой». Ниже — последняя открытая папка, ${kestrune.dirs.home}.`,
      );

      await browserDialog.getByRole('button', { name: 'work', exact: true }).click();
      await page.waitForFunction(
        (want) => document.querySelector('.folder-browser input[aria-label="Путь"]')?.value === want,
        kestrune.dirs.workspace,
      );
      await browserDialog.getByRole('button', { name: 'Выбрать эту папку' }).click();
      await browserDialog.waitFor({ state: 'detached' });
      // The choice lands once the home folder is known (to tell whether it is the whole home).
      await waitForField(page, 'input[aria-label="Рабочая папка Kestrune"]', kestrune.dirs.workspace);

      // The model, from the fake provider's list.
      await page.getByRole('button', { name: 'Дальше' }).click();
      await page.getByRole('button', { name: 'OpenAI-совместимый' }).click();
      await page.getByLabel('Адрес API').fill(chat.baseUrl);
      await page.getByLabel('Ключ').fill('test-key');
      await page.getByRole('button', { name: 'Загрузить список' }).click();
      await page.waitForFunction(() => document.querySelector('.form select')?.value === 'fake-model');
      await page.getByRole('button', { name: 'Начать работу' }).click();

      // Skills as offered (the platform is out of reach), then the main screen.
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      await page.getByRole('button', { name: 'Выбрать навыки вручную' }).click();
      await page.getByRole('button', { name: /^Сохранить навыки/ }).click();
      await page.waitForSelector('.composer textarea');

      chat.push(textReply('Здравствуйте! Рабочая папка на месте.'));
      await send(page, 'Привет');
      await page.waitForFunction(
        (want) => [...document.querySelectorAll('.step .say')].at(-1)?.textContent === want,
        'Здравствуйте! Рабочая папка на месте.',
      );

      // The paperclip has no native picker either: a file of the home folder is chosen in the page
      // and imported into the workspace like a picked one.
      await writeFile(path.join(kestrune.dirs.home, 'отчёт.csv'), 'регион;выручка\n');
      await page.getByRole('button', { name: 'Приложить файл' }).click();
      const attachDialog = page.getByRole('dialog', { name: 'Выбор файла' });
      await attachDialog.getByRole('button', { name: 'отчёт.csv', exact: true }).dblclick();
      await attachDialog.waitFor({ state: 'detached' });
      await waitForText(page, '.composer .chip-name', 'inbox/отчёт.csv');

      // The settings' Python path is a file: the browser lists files there, and its Escape closes
      // only the browser, above the settings dialog.
      await page.getByRole('button', { name: 'Настройки' }).click();
      const settings = page.getByRole('dialog', { name: 'Настройки' });
      await settings.waitFor();
      await settings.locator('section', { hasText: 'Сейчас:' }).getByRole('button', { name: 'Выбрать…' }).click();
      const fileDialog = page.getByRole('dialog', { name: 'Выбор файла' });
      await fileDialog.getByRole('button', { name: 'work', exact: true }).waitFor();
      await page.keyboard.press('Escape');
      await fileDialog.waitFor({ state: 'detached' });
      assert.equal(await settings.isVisible(), true);
      await settings.getByRole('button', { name: 'Отмена' }).click();

      const config = JSON.parse(
        await readFile(path.join(kestrune.dirs.config, 'ru.kestrune.desktop', 'config.json'), 'utf8'),
      );
      assert.equal(config.workspace, kestrune.dirs.workspace);
      assert.equal(config.onboarding_complete, true);
      assert.equal(chat.requests.length, 1);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});
