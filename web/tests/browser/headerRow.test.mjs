// The main screen's header in a usual window: one line at 1280 × 780, with a connected project and
// names long enough to need the room; with the pills of a run that waits in another session, and at
// the window's least size, it may fold to a second line, but nothing overlaps, leaves it or is cut
// besides the names.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { toolReply } from './fakeChat.mjs';
import { launchChromium, screenshots, send, waitForSettledStatus, waitForText, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

/** The header's height, its items' boxes and which of them show only part of their text. */
const measure = (page) =>
  page.evaluate(() => {
    const header = document.querySelector('.ws > header');
    const box = header.getBoundingClientRect();
    const items = [...header.querySelectorAll('.head-where > *, .head-tools > *')]
      .map((el) => ({ el, r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && r.height > 0)
      .map(({ el, r }) => ({
        name: el.className || el.tagName,
        left: r.left,
        right: r.right,
        top: r.top,
        bottom: r.bottom,
        cut: [el, ...el.querySelectorAll('.ellipsis')].some((t) => t.scrollWidth > t.clientWidth + 0.5),
      }));
    return {
      height: box.height,
      left: box.left,
      right: box.right,
      items,
      pageWider: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    };
  });

/** No item overlaps another or leaves the header, and the page does not scroll sideways. */
function assertTidy(layout, label) {
  const { items } = layout;
  for (const item of items) {
    assert.ok(item.left >= layout.left - 0.5 && item.right <= layout.right + 0.5, `${label}: ${item.name} leaves the header`);
  }
  for (let i = 0; i < items.length; i++) {
    for (let j = i + 1; j < items.length; j++) {
      const [a, b] = [items[i], items[j]];
      const apart = a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
      assert.ok(apart, `${label}: ${a.name} overlaps ${b.name}: ${JSON.stringify(items)}`);
    }
  }
  assert.equal(layout.pageWider, false, `${label}: the page scrolls sideways`);
}

const lines = (layout) => new Set(layout.items.map((i) => Math.round((i.top + i.bottom) / 2))).size;
// Only the workspace's and the project's names may give way, with "…" and the whole name in the tooltip.
const NAMES = ['folder', 'ghost project-btn'];
const cutBesidesNames = (layout) => layout.items.filter((i) => i.cut && !NAMES.includes(i.name)).map((i) => i.name);
// One line of the header: its padding and border around its tallest item.
const ONE_LINE_PX = 52;

describe('the header in a usual window', () => {
  it('is one line at 1280 × 780 with a project and long names, and folds tidily while a run waits in another session', async () => {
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
      await waitForSettledStatus(page, kestrune);
      // `oneLine`: the header must keep to one line at 1280; else it may fold to a second.
      const check = async (label, oneLine) => {
        await page.setViewportSize({ width: 1280, height: 780 });
        const usual = await measure(page);
        assertTidy(usual, `1280, ${label}`);
        if (oneLine) {
          assert.equal(lines(usual), 1, `1280, ${label}: the header takes ${lines(usual)} lines`);
          assert.ok(usual.height <= ONE_LINE_PX, `1280, ${label}: the header is ${usual.height}px high`);
        } else {
          assert.ok(lines(usual) <= 2, `1280, ${label}: the header takes ${lines(usual)} lines`);
        }
        assert.deepEqual(cutBesidesNames(usual), [], `1280, ${label}: cut in the header`);

        await page.setViewportSize({ width: 900, height: 580 });
        const least = await measure(page);
        assertTidy(least, `900, ${label}`);
        assert.ok(lines(least) <= 2, `900, ${label}: the header takes ${lines(least)} lines`);
        assert.deepEqual(cutBesidesNames(least), [], `900, ${label}: cut in the header`);
      };
      await check('settled', true);
      await screenshots(page, 'header-row');

      // A run that waits for permission, then another session opened: the header adds the
      // waiting pill and the count of runs, more than one line holds beside the names.
      chat.push(toolReply([{ id: 'call_1', name: 'write', args: { path: 'a.md', content: 'текст' } }]));
      await send(page, 'Запиши файл');
      await page.locator('.tool.ask').waitFor();
      await page.getByRole('button', { name: '+ Новая сессия' }).click();
      await page.locator('.waiting-pill').waitFor();
      await waitForText(page, '.sessions-btn', 'Сессии · 1 в работе');
      await check('running', false);
      await screenshots(page, 'header-row-running');
    });
  });
});
