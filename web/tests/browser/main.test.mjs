// The main screen in Debian's Chromium against the real program and a fake chat provider: a run
// streams into the feed, a write asks for permission, produced files open in the viewer and are
// accepted or rejected, the composer queues and stops, a reload mid-run rebuilds the same feed,
// and an HTML result runs in its frame without reaching the program's commands.

import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { startFakeChat, textReply, toolReply } from './fakeChat.mjs';
import { configWith, launchChromium, openPage, send, startKestrune, waitForText, withMainScreen } from './support.mjs';

const artifacts = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../test-results');

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

/** Runs `body` with a fake provider, a fresh program and one page on its main screen. */
const withMain = (overrides, body, options) => withMainScreen(browser, overrides, body, options);

/** The text of the last step's answer as drawn. */
const lastSay = (page) => page.evaluate(() => [...document.querySelectorAll('.step .say')].at(-1)?.textContent ?? '');

const counts = (page) =>
  page.evaluate(() => ({
    users: document.querySelectorAll('.msg.user').length,
    steps: document.querySelectorAll('.step').length,
    tools: document.querySelectorAll('.tool').length,
    ends: document.querySelectorAll('.end').length,
  }));

async function exists(p) {
  try {
    await stat(p);
    return true;
  } catch {
    return false;
  }
}

describe('a run on the main screen', () => {
  it('streams the answer into the feed as it arrives', async () => {
    await withMain({}, async ({ page, chat, kestrune }) => {
      const answer = 'Сначала посмотрю данные, потом посчитаю итоги по регионам и опишу выводы.';
      chat.push(textReply(answer, { size: 2, delay: 40 }));

      // A file dropped on the window (the shell reports the real path) is attached by its
      // workspace path, once however often it is dropped. The second drop brings a folder along:
      // its refusal in the error line is drawn with that drop's chips, so the count below is of
      // the page after both answers, not before the second one came.
      const dropped = path.join(kestrune.dirs.workspace, 'sales.csv');
      await writeFile(dropped, 'region,revenue\nСевер,10\n');
      const folder = path.join(kestrune.dirs.workspace, 'архив');
      await mkdir(folder);
      await kestrune.emit('window', { type: 'drop', paths: [dropped] });
      await page.locator('.composer .chip').waitFor();
      await kestrune.emit('window', { type: 'drop', paths: [dropped, folder] });
      await page.locator('.composer .hint.err').waitFor();
      assert.equal(await page.locator('.composer .chip').count(), 1);
      const chip = (await page.locator('.composer .chip').textContent()).replace(/×$/, '').trim();
      assert.equal(chip, 'sales.csv');

      // Every length of the answer the page draws is noted in the page itself, from before the
      // first piece until the run's end line: the answer must grow in steps.
      await page.evaluate(() => {
        const seen = [0];
        window.answerLengths = seen;
        const note = () => {
          const n = [...document.querySelectorAll('.step .say')].at(-1)?.textContent.length ?? 0;
          if (seen.at(-1) !== n) seen.push(n);
        };
        new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
        note();
      });
      await send(page, 'Посчитай итоги');
      await waitForText(page, '.msg.user .bubble', 'Посчитай итоги');
      await page.waitForFunction(
        (want) =>
          [...document.querySelectorAll('.step .say')].at(-1)?.textContent === want && document.querySelector('.end') !== null,
        answer,
        { timeout: 60000 },
      );
      const lengths = await page.evaluate(() => window.answerLengths);
      assert.equal(await lastSay(page), answer);
      assert.ok(lengths.filter((n) => n > 0 && n < answer.length).length >= 3, `lengths seen: ${lengths}`);
      assert.deepEqual(lengths, [...lengths].sort((a, b) => a - b));
      await waitForText(page, '.end', 'Готово');

      const userMessages = chat.requests[0].messages.filter((m) => m.role === 'user');
      assert.match(userMessages.at(-1).content, /Посчитай итоги/);
      assert.ok(JSON.stringify(userMessages.at(-1)).includes(chip), `the message names ${chip}`);
      assert.equal(await readFile(path.join(kestrune.dirs.workspace, chip), 'utf8'), 'region,revenue\nСевер,10\n');
      assert.equal(await page.locator('.composer .chip').count(), 0);
      assert.equal(chat.requests[0].model, 'fake-model');
      assert.equal(chat.requests[0].stream, true);
      assert.equal(await page.locator('.composer textarea').inputValue(), '');
    });
  });

  it('asks before writing, answers once, reject and always, opens the file and reviews the results', async () => {
    await withMain({ permissions: { write: 'ask' } }, async ({ page, chat, kestrune }) => {
      const write = (id, file, content) => toolReply([{ id, name: 'write', args: { path: file, content } }]);
      chat.push(write('call_a', 'a.md', '# Первый\n\nТекст первого файла.'));
      chat.push(write('call_b', 'b.md', 'второй'));
      chat.push(write('call_c', 'c.md', '# Третий'));
      chat.push(write('call_d', 'd.md', '# Четвёртый'));
      chat.push(textReply('Записал файлы.', { delay: 0 }));
      await send(page, 'Запиши файлы');

      const ask = page.locator('.tool .ask');
      const answerAsk = async (label, n) => {
        await ask.waitFor();
        assert.equal(await page.locator('.tool').count(), n);
        assert.equal(await page.locator('.tool.ask .sum').textContent(), (await page.locator('.tool .sum').nth(n - 1).textContent()));
        await ask.getByRole('button', { name: label }).click();
        // The next question may appear at once, so wait on this card's own question.
        await page.locator('.tool').nth(n - 1).locator('.ask').waitFor({ state: 'detached' });
      };
      await answerAsk('Разрешить', 1);
      await answerAsk('Запретить', 2);
      await answerAsk('Всегда для «Запись»', 3);
      await waitForText(page, '.end', 'Готово · файлов на приёмке: 3');

      // The fourth write went through without a question: "always" holds for the session.
      const statuses = await page.$$eval('.tool', (tools) => tools.map((t) => t.className));
      assert.deepEqual(statuses, ['tool ok', 'tool rejected', 'tool ok', 'tool ok']);
      assert.equal(chat.requests.length, 5);
      const toolAnswers = chat.requests[4].messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id);
      assert.deepEqual(toolAnswers, ['call_a', 'call_b', 'call_c', 'call_d']);

      // The file opens in the viewer from its card's menu.
      await page.locator('.run-file .file-link', { hasText: 'a.md' }).click({ button: 'right' });
      await page.locator('.ctx-menu').getByRole('menuitem', { name: 'Открыть в просмотрщике' }).click();
      const viewer = page.locator('.viewer');
      await viewer.waitFor();
      await page.waitForFunction(() => document.querySelector('.viewer-body')?.textContent?.includes('Текст первого файла.'));
      assert.match(await viewer.locator('.viewer-body').innerText(), /Первый/);
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });

      await mkdir(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, 'main-screen-light.png'), animations: 'disabled' });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      await page.screenshot({ path: path.join(artifacts, 'main-screen-dark.png'), animations: 'disabled' });
      await page.emulateMedia({ colorScheme: 'light' });

      // The review panel: accept one file, reject another; the third stays.
      await waitForText(page, '.review-trigger .pill', '3');
      await page.locator('.review-trigger').click();
      const row = (name) => page.locator('.review-item', { hasText: name });
      await row('a.md').getByRole('button', { name: 'Принять', exact: true }).click();
      await row('a.md').waitFor({ state: 'detached' });
      await row('c.md').getByRole('button', { name: 'Отклонить', exact: true }).click();
      await row('c.md').waitFor({ state: 'detached' });
      assert.equal(await page.locator('.review-item').count(), 1);

      const ws = kestrune.dirs.workspace;
      assert.equal(await readFile(path.join(ws, 'a.md'), 'utf8'), '# Первый\n\nТекст первого файла.');
      assert.equal(await exists(path.join(ws, 'c.md')), false);
      assert.equal(await exists(path.join(ws, 'b.md')), false);
      const trash = await readdir(path.join(ws, '.kestrune', 'trash'));
      assert.ok(trash.some((name) => name.endsWith('c.md')), `trash: ${trash}`);
      const { value: review } = await kestrune.invoke('review_list', { scope: (await kestrune.invoke('get_status')).value.session });
      assert.deepEqual(review.map((item) => item.rel), ['d.md']);
    });
  });

  it('queues a message while the run goes on and stops the run from the composer', async () => {
    await withMain({}, async ({ page, chat }) => {
      chat.push(textReply('Очень длинный ответ, который идёт медленно. '.repeat(20), { size: 2, delay: 20, hold: true }));
      await send(page, 'Пиши долго');
      await page.waitForFunction(() => (document.querySelector('.step .say')?.textContent ?? '').length > 0);

      await page.fill('.composer textarea', 'И ещё учти регионы');
      const queueButton = page.getByRole('button', { name: 'В очередь' });
      assert.equal(await queueButton.getAttribute('title'), 'Агент работает: сообщение встанет в очередь и будет доставлено ему');
      await queueButton.click();
      await waitForText(page, '.queue-item .queue-text', 'И ещё учти регионы');
      assert.match(await page.locator('.queue-toggle').textContent(), /В очереди · 1/);
      assert.equal(await page.locator('.composer textarea').inputValue(), '');

      await page.getByRole('button', { name: 'Остановить агента' }).click();
      await page.waitForFunction(() => [...document.querySelectorAll('.end')].some((e) => e.textContent.includes('Остановлено')));
      const firstEnd = await page.locator('.end').first().textContent();
      assert.match(firstEnd, /^Остановлено/);
    });
  });

  it('shows the same feed without duplicates after a reload in the middle of a run', async () => {
    await withMain({}, async ({ page, chat, kestrune }) => {
      const answer = 'Итог: в файле notes.md записаны заметки по каждому региону, ниже краткий обзор. '.repeat(3);
      chat.push(toolReply([{ id: 'call_1', name: 'write', args: { path: 'notes.md', content: 'заметки' } }]));
      const reply = textReply(answer, { size: 3, delay: 10, hold: true });
      chat.push(reply);
      await send(page, 'Сделай заметки');
      await page.waitForFunction(() => (document.querySelectorAll('.step .say')[0]?.textContent ?? '').length > 5);
      assert.deepEqual(await counts(page), { users: 1, steps: 2, tools: 1, ends: 0 });

      await page.reload();
      await page.waitForSelector('.step');
      await page.waitForFunction(() => document.querySelectorAll('.step').length === 2);
      assert.deepEqual(await counts(page), { users: 1, steps: 2, tools: 1, ends: 0 });

      reply.release();
      await page.waitForSelector('.end');
      assert.deepEqual(await counts(page), { users: 1, steps: 2, tools: 1, ends: 1 });
      assert.equal(await lastSay(page), answer.trim());
      const { value: log } = await kestrune.invoke('session_log', { id: (await kestrune.invoke('get_status')).value.session });
      assert.equal(log.filter((e) => e.kind === 'step_start').length, 2);
    });
  });

  it('runs an HTML result in its frame, which cannot reach the commands; its follow-up only fills the composer', async () => {
    let kestrunePage;
    const html = (origin, token) => `<!doctype html>
<html><body><p>Отчёт</p><script>
(async () => {
  let outcome;
  try {
    const res = await fetch(${JSON.stringify(`${origin}ipc/get_status`)}, {
      method: 'POST',
      headers: { 'X-Kestrune-Token': ${JSON.stringify(token)}, 'Content-Type': 'application/json' },
      body: '{}',
    });
    outcome = 'reached ' + res.status + ' ' + (await res.text()).slice(0, 60);
  } catch (e) {
    outcome = 'failed: ' + e.name;
  }
  let parentDoc;
  try { parentDoc = 'read ' + parent.document.title; } catch (e) { parentDoc = 'blocked'; }
  document.body.dataset.ipc = outcome;
  document.body.dataset.parent = parentDoc;
  parent.postMessage({ type: 'iframe:height', height: 140 }, '*');
  parent.postMessage({ type: 'input:prompt:submit', text: 'Построй график по регионам' }, '*');
})();
</script></body></html>`;
    await withMain(
      {},
      async ({ page, chat, kestrune }) => {
        kestrunePage = kestrune;
        chat.push(toolReply([{ id: 'call_1', name: 'write', args: { path: 'report.html', content: html(kestrune.origin, kestrune.token) } }]));
        chat.push(textReply('Отчёт готов.', { delay: 0 }));
        await send(page, 'Сделай отчёт в HTML');
        await page.waitForSelector('.run-file iframe.widget-frame');

        const frameSrc = await page.locator('iframe.widget-frame').getAttribute('src');
        assert.notEqual(new URL(frameSrc).origin, new URL(kestrune.origin).origin);
        assert.equal(await page.locator('iframe.widget-frame').getAttribute('sandbox'), 'allow-scripts allow-popups allow-forms');

        const isReport = (f) => f.url().endsWith('/report.html');
        const navigated = page.waitForEvent('framenavigated', { predicate: isReport });
        const frame = page.frames().find(isReport) ?? (await navigated);
        navigated.catch(() => {});
        await frame.waitForFunction(() => document.body.dataset.ipc !== undefined);
        const outcome = await frame.evaluate(() => ({ ipc: document.body.dataset.ipc, parent: document.body.dataset.parent }));
        assert.deepEqual(outcome, { ipc: 'failed: TypeError', parent: 'blocked' });

        // The follow-up lands in the composer for the user to send, naming its widget, with the
        // focus on the send button; no new run starts.
        await page.waitForFunction(() => document.querySelector('.composer textarea')?.value === 'Построй график по регионам');
        await waitForText(page, '.composer-origin', 'Текст от виджета «report.html» — проверьте и отправьте');
        await page.waitForFunction(() => document.activeElement?.textContent === 'Отправить');
        await waitForText(page, '.end', 'Готово · файлов на приёмке: 1');
        assert.equal(chat.requests.length, 2);
        const { value: status } = await kestrune.invoke('get_status');
        assert.equal(status.running, false);
      },
      // The browser reports the refused request in the console; that refusal is the point.
      { allow: (problem) => problem.includes('get_status') || (kestrunePage && problem.includes('report.html')) },
    );
  });
});
