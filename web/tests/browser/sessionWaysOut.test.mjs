// A folder standing where a session's file belongs, met in the sidebar of the real program: the row
// offers to set aside only that folder, and one click brings the session back as an ordinary row with
// its title and its history, the folder kept in the trash.

import assert from 'node:assert/strict';
import { mkdir, readdir, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchChromium, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

describe('a folder at a session file', () => {
  it('is set aside alone from its row, and the session comes back with its history and title', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const id = '20240101-090000-000';
      const sessions = path.join(kestrune.dirs.workspace, '.kestrune', 'sessions');
      await mkdir(path.join(sessions, `${id}.json`, 'inner'), { recursive: true });
      await writeFile(path.join(sessions, `${id}.title`), 'Сверка остатков');
      const line = (n, kind, text) =>
        JSON.stringify({ kind, text, ts: 1704096000000 + n, session: id, event_id: `old:${n}` });
      await writeFile(
        path.join(sessions, `${id}.jsonl`),
        [line(1, 'run_start', ''), line(2, 'user', 'Сверь остатки по складу'), line(3, 'assistant', 'Остатки сходятся.')]
          .map((l) => `${l}\n`)
          .join(''),
      );

      await page.reload();
      await page.waitForSelector('.composer textarea');
      const row = page.locator('.session-row.session-unusable').filter({ hasText: 'Сверка остатков' });
      await row.getByText('история сообщений и название сессии сохранятся', { exact: false }).waitFor();
      await row.getByRole('button', { name: 'Убрать в корзину' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.session-row.session-unusable').length === 0);
      const restored = page.locator('.session-row').filter({ hasText: 'Сверка остатков' });
      await restored.locator('.session-open').click();
      await page.getByText('Сверь остатки по складу').waitFor();
      const trash = await readdir(path.join(kestrune.dirs.workspace, '.kestrune', 'trash'));
      assert.ok(trash.some((n) => n.endsWith(`_${id}.json`)), trash.join(', '));
    });
  });
});

describe('a file where the inbox folder goes', () => {
  it('is said in the sidebar before any paste, and its way out takes it to the trash', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const inbox = path.join(kestrune.dirs.workspace, 'inbox');
      await writeFile(inbox, 'не папка');
      await page.reload();
      await page.waitForSelector('.composer textarea');
      const said = page.locator('[role="alert"]').filter({ hasText: 'inbox' });
      await said.first().waitFor();
      await page.getByRole('button', { name: 'Убрать в корзину' }).click();
      await said.first().waitFor({ state: 'detached' });
      await assert.rejects(stat(inbox), { code: 'ENOENT' });
      const trash = await readdir(path.join(kestrune.dirs.workspace, '.kestrune', 'trash'));
      assert.ok(trash.some((n) => n.includes('inbox')), trash.join(', '));
    });
  });
});
