// The page without a window has no dead ends, in Debian's Chromium against the real program run
// headless: the folder chooser chooses only what its path field shows, makes a typed folder that is
// not there (with the missing folders above it) or a new one in the shown folder, and says why the
// whole home folder is risky; a file the user is asked to accept opens in the page's viewer, and a
// folder shows its path to copy.

import assert from 'node:assert/strict';
import { readFile, stat, writeFile } from 'node:fs/promises';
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

const fieldValue = (page, selector) => page.evaluate((s) => document.querySelector(s)?.value ?? null, selector);

describe('the folder chooser of the page', () => {
  it('chooses only the folder its field shows, makes a typed or a new folder, and warns of the home folder', async () => {
    const kestrune = await startKestrune();
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await page.setViewportSize({ width: 1200, height: 780 });
      const home = kestrune.dirs.home;
      await waitForText(page, '.onb-card h1', 'Kestrune');

      await page.getByRole('button', { name: 'Выбрать…' }).click();
      const chooser = page.getByRole('dialog', { name: 'Выбор папки' });
      await chooser.waitFor();
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', home);
      const choose = chooser.getByRole('button', { name: 'Выбрать эту папку' });

      // A typed folder that is not there: refused in words, the field keeps it, nothing to choose
      // but to make it.
      const wanted = `${home}/Кеструн`;
      await chooser.getByLabel('Путь').fill(wanted);
      assert.equal(await choose.isDisabled(), true);
      await waitForText(page, '.folder-browser-pending', 'Нажмите «Перейти»: выбрать можно только открытую папку.');
      await screenshots(page, 'chooser-typed-not-opened');
      await chooser.getByRole('button', { name: 'Перейти' }).click();
      await waitForText(page, '.folder-browser-error', `Папка не найдена: «${wanted}». Ниже — последняя открытая папка, ${home}.`);
      assert.equal(await fieldValue(page, '.folder-browser input[aria-label="Путь"]'), wanted);
      assert.equal(await choose.isDisabled(), true);
      await screenshots(page, 'chooser-typed-missing');

      await chooser.getByRole('button', { name: 'Создать папку «Кеструн»' }).click();
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', wanted);
      await chooser.getByText('Вложенных папок нет.').waitFor();
      assert.equal(await page.locator('.folder-browser-error').count(), 0);
      assert.equal((await stat(wanted)).isDirectory(), true);

      // "Новая папка" inside the shown one: a taken name is refused by the program, a good one made
      // and opened.
      await chooser.getByRole('button', { name: 'Новая папка' }).click();
      const name = chooser.getByLabel(`Имя новой папки в ${wanted}`);
      await name.fill('..');
      await chooser.getByRole('button', { name: 'Создать', exact: true }).click();
      await waitForText(page, '.folder-browser-new [role="alert"]', 'Имя «..» не подходит для папки.');
      await name.fill('Отчёты 2026');
      await screenshots(page, 'chooser-new-folder');
      await name.press('Enter');
      const made = `${wanted}/Отчёты 2026`;
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', made);
      assert.equal(await page.locator('.folder-browser-new').count(), 0);
      assert.equal((await stat(made)).isDirectory(), true);

      // A typed path two levels of which are missing: a file in the way is named, and nothing is
      // offered; then both levels are made at once, opened and chosen.
      await writeFile(path.join(home, 'заметки.txt'), 'не трогать');
      await chooser.getByLabel('Путь').fill('~/заметки.txt/Кеструн');
      await chooser.getByRole('button', { name: 'Перейти' }).click();
      await waitForText(
        page,
        '.folder-browser-error',
        `Папка не найдена: «${home}/заметки.txt/Кеструн». Это не папка: «${home}/заметки.txt».`,
      );
      assert.equal(await page.locator('.folder-browser-missing').count(), 0);
      const deep = `${home}/Работа/Кеструн`;
      await chooser.getByLabel('Путь').fill('~/Работа/Кеструн');
      await chooser.getByRole('button', { name: 'Перейти' }).click();
      await waitForText(page, '.folder-browser-missing .hint', `в ${home}`);
      await screenshots(page, 'chooser-typed-two-levels-missing');
      await chooser.getByRole('button', { name: 'Создать 2 папки: «Работа/Кеструн»' }).click();
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', deep);
      await chooser.getByText('Вложенных папок нет.').waitFor();
      assert.equal(await page.locator('.folder-browser-error').count(), 0);
      assert.equal(await page.locator('.folder-browser-missing').count(), 0);
      assert.equal((await stat(deep)).isDirectory(), true);
      assert.equal(await readFile(path.join(home, 'заметки.txt'), 'utf8'), 'не трогать');
      await choose.click();
      await chooser.waitFor({ state: 'detached' });
      // The choice lands once the home folder is known (to tell whether it is the whole home).
      await waitForField(page, 'input[aria-label="Рабочая папка Kestrune"]', deep);

      // The whole home folder as a project folder is not taken silently.
      await page.getByRole('button', { name: '+ Добавить папку проекта' }).click();
      await chooser.waitFor();
      await waitForField(page, '.folder-browser input[aria-label="Путь"]', home);
      await choose.click();
      await chooser.waitFor({ state: 'detached' });
      await waitForText(
        page,
        '.folder-risk .hint',
        'Это вся ваша домашняя папка: агент сможет читать и менять любые ваши файлы, а поиск по ней будет долгим. Надёжнее подключить отдельную папку проекта.',
      );
      assert.equal(await page.locator('.project-folders').count(), 0);
      await screenshots(page, 'chooser-home-risk');
      await page.locator('.folder-risk').getByRole('button', { name: 'Отмена' }).click();
      assert.equal(await page.locator('.folder-risk').count(), 0);
      assert.equal(await page.locator('.project-folders').count(), 0);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
    }
  });
});

describe('opening files and folders without a window', () => {
  it('shows the file to accept in the page viewer, and the workspace folder by its path', async () => {
    await withMainScreen(browser, { permissions: { write: 'allow' } }, async ({ page, chat, kestrune, context }) => {
      await page.setViewportSize({ width: 1200, height: 780 });
      chat.push(toolReply([{ id: 'call_1', name: 'write', args: { path: 'отчёт.md', content: '# Отчёт\n\nВыручка выросла.' } }]));
      chat.push(textReply('Записал отчёт.', { delay: 0 }));
      await send(page, 'Запиши отчёт');
      await waitForText(page, '.end', 'Готово · файлов на приёмке: 1');

      // "открыть" in the review drawer: the file's text, above the drawer.
      await page.locator('.review-trigger').click();
      const drawer = page.getByRole('dialog', { name: 'Файлы на проверке' });
      await drawer.getByRole('button', { name: 'открыть' }).click();
      const viewer = page.getByRole('dialog', { name: 'отчёт.md' });
      await waitForText(page, '.viewer .viewer-text', '# Отчёт\n\nВыручка выросла.');
      assert.equal(await drawer.locator('[role="status"]').textContent(), '');
      await screenshots(page, 'review-open-in-viewer');

      // Its place, as a path to copy.
      await viewer.getByRole('button', { name: 'Где лежит файл' }).click();
      const filePlace = page.getByRole('dialog', { name: 'Где лежит файл' });
      const sandboxCopy = await filePlace.getByLabel('Путь').inputValue();
      assert.match(sandboxCopy, /\/\.kestrune\/sessions\/[^/]+\/out\/отчёт\.md$/);
      await page.keyboard.press('Escape');
      await filePlace.waitFor({ state: 'detached' });
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });
      await page.keyboard.press('Escape');
      await drawer.waitFor({ state: 'detached' });

      // The file card of the feed opens the same viewer.
      await page.locator('.run-file .file-link').click();
      await waitForText(page, '.viewer .viewer-text', '# Отчёт\n\nВыручка выросла.');
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });

      // The workspace button: the folder's path, selected, and copied by the button.
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.locator('header button.folder').click();
      const place = page.getByRole('dialog', { name: 'Где лежит папка' });
      await place.waitFor();
      const field = place.getByLabel('Путь');
      assert.equal(await field.inputValue(), kestrune.dirs.workspace);
      assert.deepEqual(
        await page.evaluate(() => {
          const f = document.activeElement;
          return [f?.getAttribute('aria-label'), f?.selectionStart, f?.selectionEnd];
        }),
        ['Путь', 0, kestrune.dirs.workspace.length],
      );
      await place.getByRole('button', { name: 'Копировать' }).click();
      await waitForText(page, '.path-dialog [role="status"]', 'Путь скопирован.');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), kestrune.dirs.workspace);
      await screenshots(page, 'workspace-folder-path');
      await place.getByRole('button', { name: 'Закрыть' }).click();
      await place.waitFor({ state: 'detached' });
      assert.equal(path.basename(kestrune.dirs.workspace).length > 0, true);
    });
  });
});
