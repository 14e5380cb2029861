// Sessions whose file cannot be used, as a user meets them in the sidebar of the real program: a
// file cut short by a crash and a link planted where a session file belongs stay in the list with
// what was found and what to do, opening one says the same, and the delete the row offers takes
// the session and what it prepared into the trash, leaving the file the link leads to as it was.

import assert from 'node:assert/strict';
import { lstat, mkdir, readFile, readdir, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { PATIENCE_MS, launchChromium, screenshots, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

async function gone(p) {
  try {
    await lstat(p);
    return false;
  } catch {
    return true;
  }
}

// Waits until the delete has reached the disk: the list may show no such row for a moment before
// (while it is read again), so the row's absence alone does not say the delete is done.
async function untilGone(p) {
  const deadline = Date.now() + PATIENCE_MS;
  while (!(await gone(p))) {
    if (Date.now() > deadline) throw new Error(`${p} is still there ${PATIENCE_MS / 1000} s after the delete`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('a session whose file cannot be used', () => {
  it('is listed with what was found, answers it when opened, and is deleted from its row', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const sessions = path.join(kestrune.dirs.workspace, '.kestrune', 'sessions');
      await mkdir(path.join(sessions, '20240101-090000-000', 'out'), { recursive: true });
      // Cut short by a crash of an older build, with its title and a prepared file.
      await writeFile(path.join(sessions, '20240101-090000-000.json'), '{"id": "20240101-090000-000", "messages": [{"ro');
      await writeFile(path.join(sessions, '20240101-090000-000.title'), 'Отчёт за квартал');
      await writeFile(path.join(sessions, '20240101-090000-000', 'out', 'notes.txt'), 'черновик');
      // A link to a session of somebody else's, elsewhere.
      const outside = path.join(kestrune.root, 'outside.json');
      const outsideText = JSON.stringify({ id: 'x', title: 'чужая', project: null, messages: [] });
      await writeFile(outside, outsideText);
      await symlink(outside, path.join(sessions, '20240102-100000-000.json'));

      await page.reload();
      await page.waitForSelector('.composer textarea');
      const rows = page.locator('.session-row.session-unusable');
      await page.waitForFunction(() => document.querySelectorAll('.session-row.session-unusable').length === 2);
      const crashed = rows.filter({ hasText: 'Отчёт за квартал' });
      await crashed.getByText('«.kestrune/sessions/20240101-090000-000.json» повреждён', { exact: false }).waitFor();
      await crashed.getByText('Подготовленные файлы сессии (1) тоже уйдут в корзину.', { exact: false }).waitFor();
      const linked = rows.filter({ hasText: 'Сессия 20240102-100000-000' });
      await linked.getByText('«.kestrune/sessions/20240102-100000-000.json» — символическая ссылка', { exact: false }).waitFor();
      await screenshots(page, 'session-unusable');

      // Opening it says the same, in the main screen's error line.
      await linked.locator('.session-open').click();
      await page
        .locator('.composer .hint.err')
        .filter({ hasText: '«.kestrune/sessions/20240102-100000-000.json» — символическая ссылка' })
        .waitFor();

      await crashed.getByRole('button', { name: 'Удалить сессию «Отчёт за квартал»' }).click();
      await page.getByText('Удалить сессию «Отчёт за квартал»?').waitFor();
      await screenshots(page, 'session-unusable-delete');
      await page.getByRole('button', { name: 'Удалить', exact: true }).click();
      await untilGone(path.join(sessions, '20240101-090000-000.json'));
      await page.waitForFunction(() => document.querySelectorAll('.session-row.session-unusable').length === 1);
      await linked.getByRole('button', { name: 'Удалить сессию «Сессия 20240102-100000-000»' }).click();
      await page.getByRole('button', { name: 'Удалить', exact: true }).click();
      await untilGone(path.join(sessions, '20240102-100000-000.json'));
      await page.waitForFunction(
        () =>
          document.querySelectorAll('.session-row.session-unusable').length === 0 &&
          document.querySelectorAll('.session-row').length > 0,
      );

      for (const name of ['20240101-090000-000.json', '20240101-090000-000.title', '20240102-100000-000.json']) {
        assert.ok(await gone(path.join(sessions, name)), name);
      }
      assert.ok(await gone(path.join(sessions, '20240101-090000-000', 'out', 'notes.txt')));
      const trash = path.join(kestrune.dirs.workspace, '.kestrune', 'trash');
      const kept = await readdir(trash);
      const notes = kept.find((n) => n.endsWith('_notes.txt'));
      assert.ok(notes, kept.join(', '));
      assert.equal(await readFile(path.join(trash, notes), 'utf8'), 'черновик');
      const link = kept.find((n) => n.endsWith('_20240102-100000-000.json'));
      assert.ok(link, kept.join(', '));
      assert.ok((await lstat(path.join(trash, link))).isSymbolicLink());
      assert.equal(await readFile(outside, 'utf8'), outsideText);
    });
  });
});
