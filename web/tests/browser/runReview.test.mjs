// A run's files in review, in Debian's Chromium against the real program: the step says the model
// answers once its text streams, the run's end line and file cards follow what the user accepts
// and rejects (in the review list and in the feed), also after the page is loaded again, and tool
// cards name a connected folder by its own name.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { textReply, toolReply } from './fakeChat.mjs';
import { launchChromium, screenshots, send, waitForText, withMainScreen } from './support.mjs';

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
});
