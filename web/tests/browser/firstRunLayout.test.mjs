// The first-run screens in their window: the wizard's model step fits 1200 × 780 whole and keeps
// its buttons in view at 900 × 580, the skills set-up needs one scroll at most, and in the dark
// theme a text area's resize grip is drawn in the theme's colours, not as a white square.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { configWith, launchChromium, openPage, screenshots, startKestrune } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium({ scrollbars: true });
});
after(async () => {
  await browser?.close();
});

/** What scrolls on the page, and whether `button` lies whole inside the window. */
const fit = (page, button) =>
  page.evaluate((name) => {
    const scrolling = [document.scrollingElement, ...document.querySelectorAll('body *')].filter((el) => {
      const style = getComputedStyle(el);
      const scrolls = el === document.scrollingElement || style.overflowY === 'auto' || style.overflowY === 'scroll';
      return scrolls && el.scrollHeight > el.clientHeight + 1;
    });
    const target = [...document.querySelectorAll('button')].find((b) => b.textContent === name);
    const box = target?.getBoundingClientRect();
    return {
      scrolling: scrolling.map((el) => el.className || el.tagName),
      inView: box !== undefined && box.top >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth,
    };
  }, button);

async function withFirstRun(config, body) {
  const kestrune = await startKestrune({ config });
  let opened;
  try {
    opened = await openPage(browser, kestrune, { colorScheme: 'dark' });
    await body(opened);
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened?.context.close();
    await kestrune.stop();
  }
}

describe('the first-run screens', () => {
  it('the model step fits 1200 × 780 and keeps "Начать работу" in view at 900 × 580 with one scroll', async () => {
    // The platform's tab, with its account box, is the tallest.
    const config = (dirs) => {
      const c = configWith({ workspace: dirs.workspace, active: 'openai' });
      return c;
    };
    await withFirstRun(config, async ({ page }) => {
      await page.getByRole('button', { name: 'ULVO' }).click();
      await page.getByRole('button', { name: 'Войти через kestrune.ru' }).waitFor();
      await page.setViewportSize({ width: 1200, height: 780 });
      assert.deepEqual(await fit(page, 'Начать работу'), { scrolling: [], inView: true });
      await page.setViewportSize({ width: 900, height: 580 });
      const small = await fit(page, 'Начать работу');
      assert.equal(small.inView, true);
      assert.ok(small.scrolling.length <= 1, `scrolls: ${small.scrolling}`);
      await screenshots(page, 'wizard-model');
    });
  });

  it('keeps the model step’s card and tabs still under the pointer while the tabs are switched', async () => {
    await withFirstRun((dirs) => configWith({ workspace: dirs.workspace, active: 'openai' }), async ({ page }) => {
      const where = () =>
        page.evaluate(() => ({
          card: Math.round(document.querySelector('.onb-card').getBoundingClientRect().top),
          tabs: [...document.querySelectorAll('.onb-card button.tab')].map((b) => Math.round(b.getBoundingClientRect().top)),
        }));
      for (const [width, height] of [
        [1200, 780],
        [900, 580],
      ]) {
        await page.setViewportSize({ width, height });
        await page.getByRole('button', { name: 'OpenAI-совместимый' }).click();
        const first = await where();
        assert.ok(first.tabs.length >= 3, `tabs: ${first.tabs}`);
        for (const tab of ['ULVO', 'Ollama (локально)', 'OpenAI-совместимый', 'ULVO']) {
          await page.getByRole('button', { name: tab }).click();
          assert.deepEqual(await where(), first, `${width}: ${tab}`);
        }
      }
    });
  });

  it('the skills set-up needs one scroll at most and keeps its save button in view', async () => {
    await withFirstRun((dirs) => configWith({ workspace: dirs.workspace }), async ({ page }) => {
      await page.getByRole('button', { name: 'Выбрать навыки вручную' }).click();
      await page.locator('.skill-options label').first().waitFor();
      for (const [width, height] of [
        [1200, 780],
        [900, 580],
      ]) {
        await page.setViewportSize({ width, height });
        const { scrolling, inView } = await fit(page, await page.locator('.actions .primary').textContent());
        assert.equal(inView, true, `${width}`);
        assert.ok(scrolling.length <= 1, `${width}: scrolls: ${scrolling}`);
        assert.ok(scrolling.every((s) => s === 'skill-options'), `${width}: scrolls: ${scrolling}`);
      }
      await screenshots(page, 'skills-setup');
    });
  });

  it('draws a text area resize grip in the dark theme, not a white square', async () => {
    await withFirstRun((dirs) => configWith({ workspace: dirs.workspace, theme: 'dark' }), async ({ page }) => {
      const area = page.locator('textarea').first();
      await area.waitFor();
      // Long enough that the area scrolls: its scroll bar meets the grip in the corner.
      await area.fill('строка\n'.repeat(30));
      await area.evaluate((el) => {
        el.scrollTop = 0;
        el.blur();
      });
      const box = await area.boundingBox();
      const corner = await page.screenshot({
        clip: { x: box.x + box.width - 18, y: box.y + box.height - 18, width: 16, height: 16 },
      });
      const bright = await page.evaluate(async (png) => {
        const img = new Image();
        img.src = `data:image/png;base64,${png}`;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = img.width;
        canvas.height = img.height;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        const px = g.getImageData(0, 0, img.width, img.height).data;
        let count = 0;
        for (let i = 0; i < px.length; i += 4) if ((px[i] + px[i + 1] + px[i + 2]) / 3 > 200) count++;
        return count;
      }, corner.toString('base64'));
      assert.equal(bright, 0, `${bright} near-white pixels in the corner`);
    });
  });
});
