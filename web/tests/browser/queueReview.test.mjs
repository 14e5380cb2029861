// The review list and the message queue in Debian's Chromium against the real program: review
// rows tell files of the same name apart and mark a replacement as a warning, the file menu works
// from the keyboard and keeps off the window's edge, a tool card's focus ring shows, the queue
// collapses, and a message left queued after a stop is sent now as a run of its own.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { mkdir, readdir, rm, symlink, writeFile } from 'node:fs/promises';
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

describe('the review list', () => {
  it('names each row by its whole file name and the place it goes, and warns of a replacement', async () => {
    const project = (dirs) => path.join(dirs.home, 'Клиенты', 'Ромашка');
    const overrides = (dirs) => {
      mkdirSync(project(dirs), { recursive: true });
      return { permissions: { write: 'allow' }, project_folders: [{ id: 'p-f53a9c', path: project(dirs) }], active_project: 'p-f53a9c' };
    };
    const contract = 'договор поставки с ООО «Ромашка» на 2026 год.docx';
    await withMainScreen(browser, overrides, async ({ page, chat, kestrune }) => {
      const ws = kestrune.dirs.workspace;
      await mkdir(path.join(ws, 'docs'), { recursive: true });
      await writeFile(path.join(ws, 'docs', 'report.md'), 'старый отчёт');
      chat.push(
        toolReply([
          { id: 'call_1', name: 'write', args: { path: 'docs/report.md', content: '# Новый отчёт' } },
          { id: 'call_2', name: 'write', args: { path: 'notes/report.md', content: '# Заметки' } },
          { id: 'call_3', name: 'write', args: { path: 'summary.md', content: '# Итог' } },
          { id: 'call_4', name: 'write', args: { path: `@projects/p-f53a9c/договоры/${contract}`, content: 'текст' } },
        ]),
      );
      chat.push(textReply('Записал отчёты.', { delay: 0 }));
      await send(page, 'Запиши отчёты');
      await waitForText(page, '.end', 'Готово · файлов на приёмке: 4');

      // A tool card clips what it paints, so its head's focus ring must lie inside the card.
      await page.locator('.tool-head').first().focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const head = document.activeElement;
        const card = head.closest('.tool');
        const style = getComputedStyle(head);
        const out = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
        const h = head.getBoundingClientRect();
        const c = card.getBoundingClientRect();
        return {
          head: head.className,
          visible: head.matches(':focus-visible') && style.outlineStyle !== 'none',
          inside: h.left - out >= c.left && h.right + out <= c.right && h.top - out >= c.top && h.bottom + out <= c.bottom,
        };
      });
      assert.deepEqual(ring, { head: 'tool-head', visible: true, inside: true });

      await page.setViewportSize({ width: 900, height: 580 });
      await waitForText(page, '.review-trigger .pill', '4');
      await page.locator('.review-trigger').click();
      await page.locator('.review-item').nth(3).waitFor();
      const rows = await page.$$eval('.review-item', (items) =>
        items.map((row) => {
          const name = row.querySelector('.name');
          const file = name.querySelector('.review-file');
          const drawer = row.closest('.drawer').getBoundingClientRect();
          const box = file.getBoundingClientRect();
          const warning = row.querySelector('.warn');
          const size = warning?.parentElement;
          return {
            file: file.textContent,
            place: name.querySelector('.review-place')?.textContent,
            folder: name.querySelector('.review-folder')?.textContent ?? '',
            tooltip: name.getAttribute('title'),
            // The whole name is drawn: nothing hidden in it, nothing past the drawer's edge.
            whole: file.scrollWidth <= file.clientWidth + 0.5 && box.right <= drawer.right && box.left >= drawer.left,
            warning: warning
              ? {
                  text: warning.textContent,
                  // Set apart from the muted size it follows.
                  apart: getComputedStyle(warning).color !== getComputedStyle(size).color,
                  weight: Number(getComputedStyle(warning).fontWeight) >= 600,
                }
              : null,
          };
        }),
      );
      const replaced = { text: ' · заменит существующий файл', apart: true, weight: true };
      const inWorkspace = { place: 'Рабочая папка', whole: true };
      assert.deepEqual(
        rows.sort((a, b) => a.tooltip.localeCompare(b.tooltip)),
        [
          {
            file: contract,
            place: 'Ромашка',
            folder: 'договоры',
            tooltip: path.join(project(kestrune.dirs), 'договоры', contract),
            whole: true,
            warning: null,
          },
          { file: 'report.md', ...inWorkspace, folder: 'docs', tooltip: path.join(ws, 'docs', 'report.md'), warning: replaced },
          { file: 'report.md', ...inWorkspace, folder: 'notes', tooltip: path.join(ws, 'notes', 'report.md'), warning: null },
          { file: 'summary.md', ...inWorkspace, folder: '', tooltip: path.join(ws, 'summary.md'), warning: null },
        ].sort((a, b) => a.tooltip.localeCompare(b.tooltip)),
      );
      await screenshots(page, 'review-rows');

      // The file menu near the right edge keeps off it, one line per item, and answers the keyboard.
      await page.setViewportSize({ width: 900, height: 580 });
      const row = page.locator('.review-item', { hasText: 'summary.md' });
      const box = await row.boundingBox();
      await row.click({ button: 'right', position: { x: box.width - 4, y: box.height / 2 } });
      const menu = page.locator('.ctx-menu');
      await menu.waitFor();
      const placed = await page.evaluate(() => {
        const m = document.querySelector('.ctx-menu');
        const items = [...m.querySelectorAll('[role="menuitem"]')];
        const heights = new Set(items.map((i) => Math.round(i.getBoundingClientRect().height)));
        return {
          gap: window.innerWidth - m.getBoundingClientRect().right,
          oneLine: heights.size === 1 && items.every((i) => i.scrollWidth <= i.clientWidth),
          focused: document.activeElement?.textContent,
        };
      });
      assert.ok(placed.gap >= 8, `the menu ends ${placed.gap} px from the window's edge`);
      assert.equal(placed.oneLine, true);
      assert.equal(placed.focused, 'Открыть в просмотрщике');
      // Without a window the menu offers nothing the desktop would have to open.
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Открыть в новой вкладке');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Открыть в просмотрщике');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      // The viewer takes the focus and keeps Tab inside; Escape closes it alone.
      const viewer = page.locator('.viewer');
      await viewer.waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains('viewer'));
      for (let i = 0; i < 6; i++) await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.closest('.viewer') !== null), true);
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });
      assert.equal(await page.locator('.drawer').count(), 1);
    });
  });

  it('lists what can only be rejected, names a stale batch and lets the session go once all is rejected', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const ws = kestrune.dirs.workspace;
      const session = (await kestrune.invoke('get_status')).value.session;
      const out = path.join(ws, '.kestrune', 'sessions', session, 'out');
      // What a script may leave: a file for a project that is not connected, names that differ only in
      // a byte that is not UTF-8, a FIFO and a link; and two plain files around them.
      await mkdir(path.join(out, '@projects', 'Repo'), { recursive: true });
      await writeFile(path.join(out, '@projects', 'Repo', 'data.csv'), 'a,b\n');
      await writeFile(Buffer.concat([Buffer.from(`${out}/отчёт`), Buffer.from([0xff]), Buffer.from('.csv')]), '1');
      await writeFile(Buffer.concat([Buffer.from(`${out}/отчёт`), Buffer.from([0xfe]), Buffer.from('.csv')]), '2');
      execFileSync('mkfifo', [path.join(out, 'pipe')]);
      await symlink(path.join(ws, '..'), path.join(out, 'link'));
      await writeFile(path.join(out, 'итог.md'), '# Итог');
      // The lists are loaded again with the page.
      await page.reload();
      await waitForText(page, '.review-trigger .pill', '6');
      await page.locator('.review-trigger').click();
      await page.locator('.review-item').nth(5).waitFor();

      const rows = async () =>
        page.$$eval('.review-item', (items) =>
          items.map((row) => ({
            file: row.querySelector('.review-file').textContent,
            problem: row.querySelector('.review-problem-text')?.textContent ?? '',
            accept: !row.querySelector('button.primary').disabled,
          })),
        );
      const listed = await rows();
      const byName = Object.fromEntries(listed.map((r) => [r.file, r]));
      assert.deepEqual(Object.keys(byName).sort(), ['data.csv', 'link', 'pipe', 'итог.md', 'отчёт\\xFE.csv', 'отчёт\\xFF.csv']);
      // Whatever can only be rejected says so and offers no accept: the file for a project that is
      // not connected too, named without the project's internal id.
      for (const name of ['pipe', 'link', 'data.csv']) {
        assert.match(byName[name].problem, /отклон/);
        assert.equal(byName[name].accept, false);
      }
      assert.doesNotMatch(byName['data.csv'].problem, /Repo/);
      for (const name of ['итог.md', 'отчёт\\xFE.csv', 'отчёт\\xFF.csv']) assert.deepEqual(byName[name].problem, '');
      await screenshots(page, 'review-problems');

      // A file that left the sandbox behind the page's back: accepting all names it and places
      // nothing; the list is loaded again without it.
      await rm(path.join(out, 'итог.md'));
      const own = (await readdir(ws)).sort();
      const stale =
        '«итог.md»: этот файл больше не ждёт проверки — в списке «Файлы на проверке» его уже нет: возможно, его ' +
        'приняли или отклонили раньше.';
      await page.getByRole('button', { name: 'Принять все (3)' }).click();
      await waitForText(page, '.review [role="status"]', stale);
      await page.waitForFunction((n) => document.querySelectorAll('.review-item').length === n, 5);
      assert.deepEqual((await readdir(ws)).sort(), own);
      // Then accepting all places the two that wait.
      await page.getByRole('button', { name: 'Принять все (2)' }).click();
      await waitForText(page, '.review [role="status"]', 'Принято: 2');
      await page.waitForFunction((n) => document.querySelectorAll('.review-item').length === n, 3);
      assert.deepEqual((await rows()).map((r) => r.file).sort(), ['data.csv', 'link', 'pipe']);
      assert.equal((await readdir(ws)).length, own.length + 2);
      await screenshots(page, 'review-after-batch');

      // Rejecting all empties the review, and the session can be deleted.
      await page.getByRole('button', { name: 'Отклонить все' }).click();
      await page.locator('.review-trigger').waitFor({ state: 'detached' });
      const deleted = await kestrune.invoke('session_delete', { id: session });
      assert.equal(deleted.ok, true, JSON.stringify(deleted));
    });
  });
});

describe('the message queue', () => {
  it('collapses, and after a stop offers sending the queued message now, which delivers it once', async () => {
    await withMainScreen(browser, {}, async ({ page, chat }) => {
      chat.push(textReply('Очень длинный ответ, который идёт медленно. '.repeat(20), { size: 2, delay: 20, hold: true }));
      await send(page, 'Пиши долго');
      await page.waitForFunction(() => (document.querySelector('.step .say')?.textContent ?? '').length > 0);
      await page.fill('.composer textarea', 'И ещё учти регионы');
      await page.getByRole('button', { name: 'В очередь' }).click();
      await waitForText(page, '.queue-item .queue-text', 'И ещё учти регионы');

      // The toggle hides the list for real, and shows it again.
      const toggle = page.locator('.queue-toggle');
      await toggle.click();
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      assert.equal(await page.locator('#queue-items').isVisible(), false);
      await toggle.click();
      assert.equal(await page.locator('#queue-items').isVisible(), true);
      assert.match(await toggle.textContent(), /агент получит их по порядку/);

      await page.getByRole('button', { name: 'Остановить агента' }).click();
      await page.waitForFunction(() => [...document.querySelectorAll('.end')].some((e) => e.textContent.includes('Остановлено')));
      await page.waitForFunction(() => document.querySelector('.queue-toggle')?.textContent.includes('агент сейчас не работает'));
      const item = page.locator('.queue-item');
      assert.deepEqual(await item.locator('button').allTextContents(), ['Отправить сейчас', '×']);
      await screenshots(page, 'queue-idle');

      chat.push(textReply('Учёл регионы.', { delay: 0 }));
      const before = chat.requests.length;
      await item.getByRole('button', { name: 'Отправить сейчас' }).click();
      await page.locator('.queue').waitFor({ state: 'detached' });
      await page.waitForFunction(() => [...document.querySelectorAll('.end')].some((e) => e.textContent.startsWith('Готово')));
      const bubbles = await page.locator('.msg.user .bubble').allTextContents();
      assert.deepEqual(bubbles, ['Пиши долго', 'И ещё учти регионы']);
      assert.equal(chat.requests.length, before + 1);
      const said = chat.requests.at(-1).messages.filter((m) => JSON.stringify(m.content).includes('И ещё учти регионы'));
      assert.equal(said.length, 1, 'the queued message reaches the model once');
    });
  });
});
