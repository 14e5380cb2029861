// A run's files in review, in Debian's Chromium against the real program: the step says the model
// answers once its text streams, the run's end line and file cards follow what the user accepts
// and rejects (in the review list and in the feed), also after the page is loaded again and after
// the program is started again, a rejected file's card opens nothing in its place, and tool cards
// name a connected folder by its own name.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { textReply, toolReply } from './fakeChat.mjs';
import { startFakeChat } from './fakeChat.mjs';
import {
  launchChromium,
  mainConfig,
  openPage,
  restartWithFreshPage,
  screenshots,
  send,
  startKestrune,
  waitForText,
  withMainScreen,
} from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

const PROJECT = 'p-4afebfb828fe9cb522893668';

describe('a run’s files in review', () => {
  it('the end line and the cards follow accepts and rejects, and a reload keeps what became of them', async () => {
    const overrides = (dirs) => {
      const folder = path.join(dirs.home, 'Проект');
      mkdirSync(folder, { recursive: true });
      return { permissions: { write: 'allow' }, project_folders: [{ id: PROJECT, path: folder }] };
    };
    await withMainScreen(browser, overrides, async ({ page, chat }) => {
      chat.push(
        toolReply([
          { id: 'call_a', name: 'write', args: { path: 'a.md', content: '# А' } },
          { id: 'call_b', name: 'write', args: { path: 'b.md', content: '# Б' } },
          { id: 'call_c', name: 'write', args: { path: `@projects/${PROJECT}/заметка.md`, content: 'заметка' } },
        ]),
      );
      const answer = textReply('Записал три файла: два в рабочую папку и заметку в проект.', { size: 4, delay: 10, hold: true });
      chat.push(answer);
      await send(page, 'Запиши файлы');

      // While the answer's text streams, the step says the model answers, not that it thinks.
      const head = page.locator('.step').nth(1).locator('.step-head');
      await page.waitForFunction(() => (document.querySelectorAll('.step .say')[0]?.textContent ?? '').length > 10);
      assert.equal(await head.locator('.pulse').textContent(), ' · модель отвечает…');
      await screenshots(page, 'step-answering');
      answer.release();

      const end = '.end > span';
      await waitForText(page, end, 'Готово · файлов на приёмке: 3');
      // The tool card names the connected folder by its name; the model got its own path.
      const sums = await page.locator('.tool .sum').allTextContents();
      assert.ok(sums.some((s) => s.startsWith('Проект/заметка.md')), `summaries: ${sums}`);
      assert.ok(sums.every((s) => !s.includes('@projects')), `summaries: ${sums}`);
      assert.ok(JSON.stringify(chat.requests[1].messages).includes(`@projects/${PROJECT}/заметка.md`));

      const card = (name) => page.locator('.run-file', { hasText: name });
      const row = (name) => page.locator('.review-item', { hasText: name });
      await page.locator('.review-trigger').click();
      await row('a.md').getByRole('button', { name: 'Принять', exact: true }).click();
      await waitForText(page, end, 'Готово · файлов на приёмке: 2 · принято: 1');
      await row('b.md').getByRole('button', { name: 'Отклонить', exact: true }).click();
      await waitForText(page, end, 'Готово · файлов на приёмке: 1 · принято: 1 · отклонено: 1');
      await page.keyboard.press('Escape');
      assert.match(await card('a.md').textContent(), / · принят$/);
      assert.match(await card('b.md').textContent(), / · отклонён$/);

      // The last one from the feed's own button.
      await card('заметка.md').getByRole('button', { name: 'Принять' }).click();
      await waitForText(page, end, 'Готово · принято: 2 · отклонено: 1');
      assert.match(await card('заметка.md').textContent(), / · принят$/);
      assert.equal(await page.locator('.run-file button.primary').count(), 0);
      await screenshots(page, 'review-count');

      // The feed is built again from the stored log: the same line, not the run's first count.
      await page.reload();
      await waitForText(page, end, 'Готово · принято: 2 · отклонено: 1');
      assert.match(await card('a.md').textContent(), / · принят$/);
    });
  });

  it('what became of each file outlives a restart of the program, and a rejected card opens nothing', async () => {
    const chat = await startFakeChat();
    let kestrune = await startKestrune({ config: mainConfig(chat, { permissions: { write: 'allow' } }) });
    let opened = null;
    const end = '.end > span';
    try {
      // The workspace already holds a b.md of its own, which the rejected one must not pass for.
      writeFileSync(path.join(kestrune.dirs.workspace, 'b.md'), '# Б, принятый раньше');
      opened = await openPage(browser, kestrune);
      let { page } = opened;
      await page.waitForSelector('.composer textarea');
      chat.push(
        toolReply([
          { id: 'call_a', name: 'write', args: { path: 'a.md', content: '# А' } },
          { id: 'call_b', name: 'write', args: { path: 'b.md', content: '# Б, отклонённый' } },
        ]),
      );
      chat.push(textReply('Записал два файла.'));
      await send(page, 'Запиши файлы');
      await waitForText(page, end, 'Готово · файлов на приёмке: 2');

      const card = (name) => page.locator('.run-file', { hasText: name });
      await card('a.md').getByRole('button', { name: 'Принять' }).click();
      await waitForText(page, end, 'Готово · файлов на приёмке: 1 · принято: 1');
      await page.locator('.review-trigger').click();
      await page.locator('.review-item', { hasText: 'b.md' }).getByRole('button', { name: 'Отклонить', exact: true }).click();
      await waitForText(page, end, 'Готово · принято: 1 · отклонено: 1');
      assert.deepEqual(opened.problems, []);

      // A new program on the same home, and a fresh page that keeps nothing of the old one.
      ({ kestrune, opened } = await restartWithFreshPage(browser, kestrune, opened));
      page = opened.page;
      const fileRequests = [];
      page.on('request', (req) => {
        if (new URL(req.url()).pathname.startsWith('/ipc/file_')) fileRequests.push(req.postDataJSON());
      });
      await waitForText(page, end, 'Готово · принято: 1 · отклонено: 1');
      assert.match(await card('a.md').textContent(), / · принят$/);
      assert.match(await card('b.md').textContent(), / · отклонён$/);
      assert.equal(await page.locator('.review-trigger').count(), 0);
      await screenshots(page, 'review-after-restart');

      // The rejected card is no link; the accepted one opens what was accepted. Its request comes
      // after anything the click on the rejected card could have asked for.
      assert.equal(await card('b.md').locator('button').count(), 0);
      await card('b.md').locator('.file-name').click();
      await card('a.md').locator('button.file-link').click();
      await waitForText(page, '.viewer .viewer-text', '# А');
      assert.deepEqual([...new Set(fileRequests.map((r) => r.rel))], ['a.md']);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});
