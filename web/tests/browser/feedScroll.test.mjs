// The feed's bottom in Debian's Chromium against the real program: the newest item stays in view
// when pictures and widget frames grow after the feed scrolled (also after a reload) and when the
// composer grows; a reader who scrolls up during a stream stays where they are until they come
// back down; short labels keep to one line in a narrow window; and a long session opens at its
// newest run and reads its older runs in.

import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { textReply, toolReply } from './fakeChat.mjs';
import { PATIENCE_MS, launchChromium, screenshots, send, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

const withMain = (overrides, body, options) => withMainScreen(browser, overrides, body, options);

/** A long Markdown answer: enough paragraphs to overflow the feed several times. */
const longAnswer = (n, word = 'Итог') =>
  Array.from({ length: n }, (_, i) => `${word} ${i + 1}: по региону ${i + 1} выручка сходится с итогом файла, выбросов нет.`).join('\n\n');

/** How far the feed's bottom lies below what it shows, in pixels. */
const gapBelow = (page) =>
  page.evaluate(() => {
    const feed = document.querySelector('.feed');
    return feed.scrollHeight - feed.scrollTop - feed.clientHeight;
  });

/** Waits until the feed shows its bottom with the last end line inside it; says where it was if not. */
async function waitForEndInView(page, what) {
  try {
    await page.waitForFunction(
      () => {
        const feed = document.querySelector('.feed');
        const end = [...document.querySelectorAll('.end')].at(-1);
        if (!feed || !end) return false;
        const box = feed.getBoundingClientRect();
        const line = end.getBoundingClientRect();
        const gap = feed.scrollHeight - feed.scrollTop - feed.clientHeight;
        return gap <= 4 && line.bottom <= box.bottom && line.top >= box.top;
      },
      null,
      { timeout: PATIENCE_MS },
    );
  } catch {
    throw new Error(`${what}: the end line is not in view, ${await gapBelow(page)} px below the feed's view`);
  }
}

/** The length of the last step's answer as drawn. */
const answerLength = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.step .say')].at(-1)?.textContent.length ?? 0);

/** Waits until the streamed answer has grown by `by` characters beyond `from`. */
async function waitForGrowth(page, from, by) {
  await page.waitForFunction(
    ([n]) => ([...document.querySelectorAll('.step .say')].at(-1)?.textContent.length ?? 0) >= n,
    [from + by],
    { timeout: PATIENCE_MS },
  );
  return answerLength(page);
}

/** Lines the element's text takes on screen. */
const lineCount = (locator) =>
  locator.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return tops.size;
  });

describe('the bottom of the feed', () => {
  it('stays in view when a picture and a widget frame grow after the run ended, and after a reload', async () => {
    await withMain({}, async ({ page, chat }) => {
      await page.setViewportSize({ width: 1200, height: 780 });
      // The picture's answer is held back until the feed has settled at its end line.
      let release;
      let held = new Promise((resolve) => (release = resolve));
      await page.route(/chart\.svg$/, async (route) => {
        await held;
        await route.continue();
      });
      const svg =
        '<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360"><rect width="640" height="360" fill="#3a7bd5"/></svg>';
      chat.push(
        toolReply([
          { id: 'call_1', name: 'write', args: { path: 'chart.svg', content: svg } },
          { id: 'call_2', name: 'write', args: { path: 'report.html', content: '<!doctype html><p>Отчёт</p>' } },
        ]),
      );
      chat.push(textReply(longAnswer(14), { delay: 0, size: 200 }));
      await send(page, 'Построй график и отчёт');

      const settle = async (what) => {
        await page.waitForSelector('.end');
        await page.waitForSelector('iframe.widget-frame');
        await waitForEndInView(page, `${what}, before the picture loaded`);
        assert.equal(await page.locator('.run-file img').evaluate((img) => img.complete), false);
        release();
        await page.waitForFunction(() => {
          const img = document.querySelector('.run-file img');
          return img?.complete && img.getBoundingClientRect().height > 200;
        });
        await waitForEndInView(page, `${what}, once the picture loaded`);

        // The widget reports its height only now: the frame grows from 360 to 900 pixels.
        const frame = await (await page.locator('iframe.widget-frame').elementHandle()).contentFrame();
        await frame.waitForLoadState();
        await frame.evaluate(() => parent.postMessage({ type: 'iframe:height', height: 900 }, '*'));
        await page.waitForFunction(() => document.querySelector('iframe.widget-frame')?.getBoundingClientRect().height === 900);
        await waitForEndInView(page, `${what}, once the widget frame grew`);
      };
      await settle('after the run');

      held = new Promise((resolve) => (release = resolve));
      await page.reload();
      await settle('after a reload');
    });
  });

  it('stays in view when the composer grows', async () => {
    await withMain({}, async ({ page, chat, kestrune }) => {
      await page.setViewportSize({ width: 900, height: 580 });
      chat.push(textReply(longAnswer(20), { delay: 0, size: 200 }));
      await send(page, 'Подведи итоги');
      await page.waitForSelector('.end');
      await waitForEndInView(page, 'after the run');

      // Six attached files with long names wrap into rows of chips; a folder among them adds the
      // error line.
      const names = Array.from({ length: 6 }, (_, i) => `выгрузка продаж по всем регионам за квартал ${i + 1}.csv`);
      const paths = names.map((name) => path.join(kestrune.dirs.workspace, name));
      for (const p of paths) await writeFile(p, 'region,revenue\n');
      const folder = path.join(kestrune.dirs.workspace, 'архив');
      await mkdir(folder);
      const composerBefore = await page.locator('.composer').evaluate((el) => el.getBoundingClientRect().height);
      await kestrune.emit('window', { type: 'drop', paths: [...paths, folder] });
      await page.waitForFunction(() => document.querySelectorAll('.composer .chip').length === 6);
      await page.locator('.composer .hint.err').waitFor();
      const composerAfter = await page.locator('.composer').evaluate((el) => el.getBoundingClientRect().height);
      assert.ok(composerAfter - composerBefore > 40, `the composer grew by ${composerAfter - composerBefore} px`);
      await waitForEndInView(page, 'after the composer grew');

      // A long name keeps to one line inside its pill.
      assert.equal(await lineCount(page.locator('.composer .chip .chip-name').first()), 1);
      await screenshots(page, 'feed-composer-grown');
    });
  });

  it('leaves a reader who scrolled up during a stream where they are, and follows again at the bottom', async () => {
    await withMain({}, async ({ page, chat }) => {
      await page.setViewportSize({ width: 900, height: 580 });
      chat.push(textReply(longAnswer(12, 'Раньше'), { delay: 0, size: 200 }));
      await send(page, 'Сначала коротко');
      await page.waitForSelector('.end');
      // Held open after its text: the answer still runs when the test stops it, however slow the machine.
      chat.push(textReply(longAnswer(400), { size: 4, delay: 10, hold: true }));
      await send(page, 'Теперь подробно');
      await page.waitForFunction(() => document.querySelectorAll('.step').length === 2);
      let shown = await waitForGrowth(page, 0, 50);

      // While the answer streams, the running composer keeps "В очередь" on one line.
      const queue = page.getByRole('button', { name: 'В очередь' });
      assert.equal(await lineCount(queue), 1);

      const feed = page.locator('.feed');
      const box = await feed.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -400);
      await page.locator('.to-bottom').waitFor();
      shown = await waitForGrowth(page, shown, 200);
      const top = await feed.evaluate((el) => el.scrollTop);
      shown = await waitForGrowth(page, shown, 200);
      assert.equal(await feed.evaluate((el) => el.scrollTop), top, 'the feed moved while the reader was reading');
      assert.ok((await gapBelow(page)) > 300, 'the reader is still above the bottom');
      await screenshots(page, 'feed-scrolled-up');

      // Scrolling back down to the bottom follows the stream again.
      await page.mouse.wheel(0, 100000);
      await page.locator('.to-bottom').waitFor({ state: 'detached' });
      for (let i = 0; i < 2; i++) {
        shown = await waitForGrowth(page, shown, 200);
        assert.ok((await gapBelow(page)) <= 4, `at the bottom after ${shown} characters`);
      }

      // So does the "вниз" button after another look upwards.
      await page.mouse.wheel(0, -300);
      await page.locator('.to-bottom').waitFor();
      await page.getByRole('button', { name: 'вниз' }).click();
      await page.locator('.to-bottom').waitFor({ state: 'detached' });
      shown = await waitForGrowth(page, shown, 200);
      assert.ok((await gapBelow(page)) <= 4, `at the bottom after the button, ${shown} characters`);

      await page.getByRole('button', { name: 'Остановить агента' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.end').length === 2);
      await waitForEndInView(page, 'after the stop');
    });
  });
});

describe('labels and cards in a narrow window', () => {
  it('keep a tool duration on one line and produced-file cards at one width', async () => {
    await withMain({}, async ({ page, chat, kestrune }) => {
      await page.setViewportSize({ width: 900, height: 580 });
      const deep = `данные/${'очень длинная папка с выгрузками/'.repeat(4)}продажи.csv`;
      await mkdir(path.dirname(path.join(kestrune.dirs.workspace, deep)), { recursive: true });
      await writeFile(path.join(kestrune.dirs.workspace, deep), `region,revenue\n${'Север,1\n'.repeat(20000)}`);
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="120"><rect width="300" height="120"/></svg>';
      chat.push(toolReply([{ id: 'call_r', name: 'grep', args: { pattern: 'Юг', path: deep } }]));
      chat.push(
        toolReply([
          { id: 'call_1', name: 'write', args: { path: 'график.svg', content: svg } },
          { id: 'call_2', name: 'write', args: { path: 'итоги.md', content: '# Итоги' } },
        ]),
      );
      chat.push(textReply('Готово: график и итоги.', { delay: 0 }));
      await send(page, 'Найди строки и запиши итоги');
      await page.waitForSelector('.end');

      const ms = page.locator('.tool .tool-head .ms').first();
      await ms.waitFor();
      assert.equal(await lineCount(ms), 1, `the duration ${await ms.textContent()} wraps`);

      const widths = await page.$$eval('.run-file', (cards) => cards.map((c) => Math.round(c.getBoundingClientRect().width)));
      assert.equal(widths.length, 2);
      assert.equal(widths[0], widths[1], `card widths ${widths}`);
      const feedWidth = await page.locator('.feed').evaluate((el) => el.clientWidth);
      assert.ok(widths[1] <= 420, `a card without a preview is ${widths[1]} px wide in a ${feedWidth} px feed`);
      await screenshots(page, 'feed-narrow-cards');
    });
  });
});

describe('a long session', () => {
  it('opens at its newest run, then reads the older runs in without drawing the newest ones anew', async () => {
    await withMain({}, async ({ page, kestrune }) => {
      const { value: status } = await kestrune.invoke('get_status');
      const session = status.session;
      // A log of over a megabyte: its newest runs are drawn before the whole of it is read.
      let n = 0;
      const lines = [];
      const ev = (kind, payload) => lines.push(JSON.stringify({ kind, ts: 1790000000000 + n, session, event_id: `old:${++n}`, ...payload }));
      for (let run = 0; run < 120; run++) {
        ev('user', { text: `Задача №${run}`, attachments: [] });
        ev('run_start', { model: 'fake-model', provider: 'openai', tools: [], python: '', mode: 'agent' });
        ev('step_start', { step: 1, context_window: 32768, estimated_input: 100, compaction_threshold: 28672 });
        ev('assistant', { step: 1, text: longAnswer(80, `Итог ${run}`), reasoning: '', tool_calls: 0, finish: 'stop', ms: 5 });
        ev('run_end', { reason: 'done', review: [], files: [], auto_accepted: [], auto_accept_error: '' });
      }
      const text = `${lines.join('\n')}\n`;
      assert.ok(Buffer.byteLength(text) > 1.2 * 1024 * 1024, `the log holds ${Buffer.byteLength(text)} bytes`);
      const folder = path.join(kestrune.dirs.workspace, '.kestrune', 'sessions');
      await mkdir(folder, { recursive: true });
      await writeFile(path.join(folder, `${session}.jsonl`), text);

      await page.reload();
      const newest = page.locator('.msg.user .bubble', { hasText: 'Задача №119' });
      await newest.waitFor();
      await waitForEndInView(page, 'the newest run');
      const handle = await newest.elementHandle();
      // Scrolling up reads in runs older than the first drawing held, each once.
      for (let round = 0; round < 40 && (await page.locator('.msg.user .bubble', { hasText: 'Задача №90' }).count()) === 0; round++) {
        await page.locator('.feed').evaluate((el) => (el.scrollTop = 0));
        await page.waitForFunction(() => document.querySelector('.feed').scrollTop > 0, null, { timeout: PATIENCE_MS });
      }
      const bubbles = await page.$$eval('.msg.user .bubble', (all) => all.map((b) => b.textContent));
      const shown = bubbles.map((b) => Number(b.replace('Задача №', '')));
      assert.deepEqual(shown, Array.from({ length: 120 - shown[0] }, (_, i) => shown[0] + i));
      assert.ok(shown[0] <= 90, `the feed holds runs ${shown[0]} to 119 only`);
      assert.equal(await handle.evaluate((el) => el.isConnected), true, 'the newest message was drawn anew');
    });
  });
});
