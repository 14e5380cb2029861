// The main screen as a user meets it: the header's layout at the window's default and minimum
// sizes, answers that name workspace files, files dropped onto or pasted into the page in a
// browser, and the program's icon.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { textReply, toolReply } from './fakeChat.mjs';
import { launchChromium, screenshots, send, startKestrune, waitForSettledStatus, waitForText, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

// The smallest valid PNG: one transparent pixel.
const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=',
  'base64',
);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

/** The header's visible items with their boxes, and the header's own box and line height. */
const headerLayout = (page) =>
  page.evaluate(() => {
    const header = document.querySelector('.ws > header');
    const box = header.getBoundingClientRect();
    const style = getComputedStyle(header);
    const items = [...header.querySelectorAll(':scope > *:not(.head-where):not(.head-tools), .head-where > *, .head-tools > *')]
      .map((el) => ({ el, r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && r.height > 0)
      .map(({ el, r }) => ({
        name: el.className || el.tagName,
        left: r.left,
        right: r.right,
        top: r.top,
        bottom: r.bottom,
        // Text hidden inside the item, or inside the part of it that cuts with "…".
        cut: [el, ...el.querySelectorAll('.ellipsis')].some((t) => t.scrollWidth > t.clientWidth + 0.5),
      }));
    const folder = header.querySelector('.folder .ellipsis');
    return {
      box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
      inner: box.height - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) - parseFloat(style.borderBottomWidth),
      items,
      folderCut: folder.scrollWidth > folder.clientWidth,
      folderEllipsis: getComputedStyle(folder).textOverflow,
      pageWider: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    };
  });

function assertNoOverlap(layout, label) {
  const { items, box } = layout;
  for (const item of items) {
    assert.ok(item.left >= box.left - 0.5 && item.right <= box.right + 0.5, `${label}: ${item.name} leaves the header`);
  }
  for (let i = 0; i < items.length; i++) {
    for (let j = i + 1; j < items.length; j++) {
      const a = items[i];
      const b = items[j];
      const apart = a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
      assert.ok(apart, `${label}: ${a.name} overlaps ${b.name}`);
    }
  }
  assert.equal(layout.pageWider, false, `${label}: the page scrolls sideways`);
  if (layout.folderCut) assert.equal(layout.folderEllipsis, 'ellipsis', `${label}: the folder name is cut without "…"`);
}

/** Every item of the header is drawn whole: no pill, name or button shows only part of its text. */
function assertNothingCut(layout, label, mayGiveWay = []) {
  const cut = layout.items.filter((i) => i.cut && !mayGiveWay.includes(i.name)).map((i) => i.name);
  assert.deepEqual(cut, [], `${label}: cut in the header`);
}

const lines = (layout) => new Set(layout.items.map((i) => Math.round(i.top + (i.bottom - i.top) / 2))).size;

describe('the header', () => {
  it('is one line in a wide window and keeps its lines without overlap or cut pills at 1200 × 780 and 900 × 580, also when the Python pill changes', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const status = await waitForSettledStatus(page, kestrune);
      const preparing = { ...status, py_setup: { state: 'running', pct: 42, message: '' } };
      // The settled Python pill, told from the preparing one by its tooltip.
      const settledTitle = await page.evaluate(() => document.querySelector('.ws > header .pill.ok')?.title);
      assert.ok(settledTitle, 'no settled Python pill');

      await page.setViewportSize({ width: 1600, height: 900 });
      const wide = await headerLayout(page);
      assertNoOverlap(wide, '1600');
      assertNothingCut(wide, '1600');
      const tallest = Math.max(...wide.items.map((i) => i.bottom - i.top));
      assert.ok(wide.inner <= tallest + 0.5, `the header is ${wide.inner}px high for items of ${tallest}px`);
      assert.equal(lines(wide), 1);

      for (const [width, height] of [
        [1600, 900],
        [1200, 780],
        [900, 580],
      ]) {
        await page.setViewportSize({ width, height });
        await kestrune.emit('status', status);
        // The preparing pill of the size before is gone and the settled one is back.
        await page.waitForFunction(
          (title) =>
            document.querySelector('.ws > header [role=status]') === null &&
            [...document.querySelectorAll('.ws > header .pill')].some((p) => p.title === title),
          settledTitle,
        );
        // On the tools' line the workspace's and the project's names may give way, with "…" and the
        // whole name in the tooltip, rather than take a second line; the pills and buttons never do.
        const names = width < 1600 ? ['folder', 'ghost project-btn'] : [];
        const before = await headerLayout(page);
        assertNoOverlap(before, `${width}`);
        assertNothingCut(before, `${width}`, names);
        await kestrune.emit('status', preparing);
        await waitForText(page, '.ws > header [role=status]', '! Python: распаковка 42% — ещё не готов');
        const during = await headerLayout(page);
        assertNoOverlap(during, `${width}, preparing`);
        assertNothingCut(during, `${width}, preparing`, names);
        // The pills keep their lines: the header neither grows nor moves anything up or down.
        assert.equal(during.box.bottom, before.box.bottom, `${width}: the header changed its height`);
        assert.deepEqual(
          during.items.map((i) => i.top),
          before.items.map((i) => i.top),
          `${width}: items moved between lines`,
        );
      }
      await kestrune.emit('status', status);
      await screenshots(page, 'header');
    });
  });

  it('keeps every pill whole during a run, with a question waiting in another session', async () => {
    const config = (dirs, base) => {
      const workspace = path.join(dirs.home, 'Kestrune-workspace-for-clients');
      const project = path.join(dirs.home, 'Клиенты', 'ООО Ромашка и партнёры');
      for (const folder of [workspace, project]) mkdirSync(folder, { recursive: true });
      return {
        workspace,
        project_folders: [{ id: 'p-1', path: project }],
        active_project: 'p-1',
        permissions: { write: 'ask' },
        providers: { ...base.providers, openai: { ...base.providers.openai, model: 'qwen3.8-flash-next-ru-instruct' } },
      };
    };
    await withMainScreen(browser, config, async ({ page, chat, kestrune }) => {
      // The pills read below are the ones the start-up work left, not ones it replaces later.
      await waitForSettledStatus(page, kestrune);
      // A run that waits for permission, then another session opened: the first one runs on in
      // the background and waits for its answer there.
      chat.push(toolReply([{ id: 'call_1', name: 'write', args: { path: 'a.md', content: 'текст' } }]));
      await send(page, 'Запиши файл');
      await page.locator('.tool.ask').waitFor();
      await page.getByRole('button', { name: '+ Новая сессия' }).click();
      await page.locator('.waiting-pill').waitFor();
      await waitForText(page, '.sessions-btn', 'Сессии · 1 в работе');
      const { python, skills } = await page.evaluate(() => ({
        python: document.querySelector('.head-tools .pill.ok, .head-tools .pill.bad:not(.waiting-pill)').textContent,
        skills: document.querySelector('.skills-pill').textContent,
      }));
      for (const [width, height] of [
        [1200, 780],
        [900, 580],
      ]) {
        await page.setViewportSize({ width, height });
        const layout = await headerLayout(page);
        assertNoOverlap(layout, `${width}, running`);
        // Long workspace and project names alone may give way at the smallest width, with "…"
        // and the whole name in the tooltip; the model, the pills and the buttons never do.
        assertNothingCut(layout, `${width}, running`, width < 1200 ? ['folder', 'ghost project-btn'] : []);
        const texts = await page.$$eval('.ws > header .pill', (pills) => pills.map((p) => p.textContent));
        for (const text of ['OpenAI-совместимый · qwen3.8-flash-next-ru-instruct', python, skills]) {
          assert.ok(texts.includes(text), `${width}: no pill reads ${text}: ${texts}`);
        }
      }
      await screenshots(page, 'header-running');
    });
  });
});

describe('an answer that names workspace files', () => {
  it('opens a linked file in the viewer and shows a named image through the previews', async () => {
    await withMainScreen(browser, {}, async ({ page, chat, kestrune }) => {
      const ws = kestrune.dirs.workspace;
      await writeFile(path.join(ws, 'report.md'), '# Отчёт\n\nИтоги по регионам.\n');
      await writeFile(path.join(ws, 'chart.png'), PIXEL);
      chat.push(textReply('Готово: [отчёт](report.md), [вне папки](../secret.md)\n\n![график](chart.png)\n'));
      await page.fill('.composer textarea', 'Сделай отчёт');
      await page.keyboard.press('Enter');
      await page.locator('.end').waitFor();

      const image = page.locator('.step .say img');
      await image.waitFor();
      await page.waitForFunction(() => {
        const img = document.querySelector('.step .say img');
        return img?.complete && img.naturalWidth === 1;
      });
      const src = new URL(await image.getAttribute('src'));
      assert.notEqual(src.origin, new URL(kestrune.origin).origin);
      assert.ok(decodeURIComponent(src.pathname).endsWith(`${ws}/chart.png`));

      // The file link opens the viewer in the page; nothing opens a new tab.
      const opened = [];
      page.context().on('page', (p) => opened.push(p.url()));
      await page.getByRole('link', { name: 'отчёт' }).click();
      await waitForText(page, '.viewer .viewer-text', '# Отчёт\n\nИтоги по регионам.\n');
      assert.deepEqual(opened, []);
      // A link out of the workspace is no file of it.
      assert.equal(await page.getByRole('link', { name: 'вне папки' }).getAttribute('target'), '_blank');
    });
  });
});

describe('a drop onto the page in a browser', () => {
  it('attaches the dropped files by their bytes and clears the outline', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const drag = (type) =>
        page.evaluate((type) => {
          const transfer = new DataTransfer();
          if (type === 'drop') transfer.items.add(new File(['region,revenue\nСевер,10\n'], 'sales.csv', { type: 'text/csv' }));
          else transfer.items.add(new File([''], 'sales.csv', { type: 'text/csv' }));
          const target = document.querySelector('.composer textarea');
          target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
        }, type);
      await drag('dragenter');
      await drag('dragover');
      await page.locator('.chat.drag').waitFor();
      const imported = page.waitForResponse((res) => new URL(res.url()).pathname === '/ipc/import_bytes');
      await drag('drop');
      await imported;
      await page.locator('.composer .chip').waitFor();
      assert.equal(await page.locator('.chat.drag').count(), 0);
      const chip = (await page.locator('.composer .chip').textContent()).replace(/×$/, '').trim();
      assert.equal(chip, 'inbox/sales.csv');
      assert.equal(await readFile(path.join(kestrune.dirs.workspace, 'inbox', 'sales.csv'), 'utf8'), 'region,revenue\nСевер,10\n');
    });
  });
});

describe('a paste in a browser', () => {
  it('sends a big pasted file whole, and refuses one over 64 MiB from its size alone', async () => {
    await withMainScreen(browser, {}, async ({ page, kestrune }) => {
      const paste = (name, size, pattern) =>
        page.evaluate(
          ({ name, size, pattern }) => {
            const bytes = new Uint8Array(size);
            if (pattern) for (let i = 0; i < size; i++) bytes[i] = (Math.imul(i, 2654435761) >>> 13) & 255;
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], name, { type: 'application/octet-stream' }));
            const target = document.querySelector('.composer textarea');
            target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
          },
          { name, size, pattern },
        );
      const size = 30 * 1024 * 1024 + 7;
      const expected = Buffer.alloc(size);
      for (let i = 0; i < size; i++) expected[i] = (Math.imul(i, 2654435761) >>> 13) & 255;
      await paste('big.bin', size, true);
      await page.locator('.composer .chip[title="inbox/big.bin"]').waitFor();
      const saved = await readFile(path.join(kestrune.dirs.workspace, 'inbox', 'big.bin'));
      assert.equal(sha256(saved), sha256(expected));

      const limit = 64 * 1024 * 1024;
      const asked = page.waitForRequest((req) => new URL(req.url()).pathname === '/ipc/import_bytes');
      await paste('over.bin', limit + 1, false);
      const request = await asked;
      // Only the size went: the back-end answers from it before anything is read.
      assert.deepEqual(JSON.parse(request.postData()), { name: 'over.bin', data: '', size: limit + 1 });
      await waitForText(page, '.composer > .hint.err', 'Файл больше 64 МБ — приложите его кнопкой со скрепкой');
      assert.equal(existsSync(path.join(kestrune.dirs.workspace, 'inbox', 'over.bin')), false);
      assert.equal(await page.locator('.composer .chip').count(), 1);
    });
  });
});

describe('the icon', () => {
  it('is served at /favicon.ico without the key, as PNG', async () => {
    const kestrune = await startKestrune();
    try {
      const res = await fetch(new URL('/favicon.ico', kestrune.origin));
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'image/png');
      const body = Buffer.from(await res.arrayBuffer());
      assert.deepEqual(body.subarray(0, 8), PNG_SIGNATURE);
    } finally {
      await kestrune.stop();
    }
  });
});
