// The first-run screens in their window: the wizard's model step fits 1200 × 780 whole and keeps
// its buttons in view at 900 × 580, its provider tabs keep their places when one is chosen, the
// skills set-up needs one scroll at most, the onboarding talk scrolls inside its card while the
// profile's fields and the buttons stay usable, and in the dark theme a text area's resize grip
// is drawn in the theme's colours, not as a white square.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { onboardingReply, startFakeChat } from './fakeChat.mjs';
import { configWith, launchChromium, openPage, screenshots, startKestrune, waitForText, within } from './support.mjs';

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

/**
 * The onboarding card's geometry: the parts of its descendants that are drawn (each box clipped
 * by the scrolling boxes around it) lying outside the card, whether the card lies in the window
 * and scrolls itself, whether the profile's form shows whole, and which boxes in the card scroll.
 */
function cardGeometry() {
  const card = document.querySelector('.onb-card');
  const c = card.getBoundingClientRect();
  const scrolls = (el) => {
    const style = getComputedStyle(el);
    return (style.overflowY === 'auto' || style.overflowY === 'scroll') && el.scrollHeight > el.clientHeight + 1;
  };
  const drawn = (el) => {
    const r = el.getBoundingClientRect();
    let box = { top: r.top, left: r.left, bottom: r.bottom, right: r.right };
    for (let up = el.parentElement; up && up !== card; up = up.parentElement) {
      if (getComputedStyle(up).overflowY === 'visible') continue;
      const u = up.getBoundingClientRect();
      box = {
        top: Math.max(box.top, u.top),
        left: Math.max(box.left, u.left),
        bottom: Math.min(box.bottom, u.bottom),
        right: Math.min(box.right, u.right),
      };
    }
    return box;
  };
  const outside = [];
  for (const el of card.querySelectorAll('*')) {
    const box = drawn(el);
    if (box.bottom - box.top <= 0 || box.right - box.left <= 0) continue;
    if (box.top < c.top - 0.5 || box.left < c.left - 0.5 || box.bottom > c.bottom + 0.5 || box.right > c.right + 0.5) {
      outside.push(`${el.tagName}.${el.className} ${JSON.stringify(box)}`);
    }
  }
  const form = card.querySelector(':scope > .form');
  const talk = card.querySelector('.setup-conversation');
  return {
    outside,
    cardInWindow: c.top >= 0 && c.left >= 0 && c.bottom <= window.innerHeight && c.right <= window.innerWidth,
    cardScrolls: card.scrollHeight > card.clientHeight + 1,
    formWhole: form.scrollHeight <= form.clientHeight + 1,
    formShown: `${form.clientHeight}/${form.scrollHeight}`,
    talkOverflows: talk.scrollHeight > talk.clientHeight + 1,
    // A text area scrolls its own text; it is no part of the card's layout that gives way.
    scrolling: [...card.querySelectorAll(':not(textarea)')].filter(scrolls).map((el) => el.className),
  };
}

/** Whether the talk's newest message is in view: whole, or filling the talk from its first line. */
function newestInView() {
  const talk = document.querySelector('.setup-conversation');
  const newest = talk.lastElementChild;
  // What the talk shows: inside its borders and scroll bar.
  const top = talk.getBoundingClientRect().top + talk.clientTop;
  const bottom = top + talk.clientHeight;
  const n = newest.getBoundingClientRect();
  if (n.top < top - 1) return false;
  return n.bottom <= bottom + 1 || Math.abs(n.top - top) <= 1;
}

/** Whether an element lies whole in the window and inside the card, and is what a click on its middle reaches. */
function usable(el) {
  const r = el.getBoundingClientRect();
  const c = document.querySelector('.onb-card').getBoundingClientRect();
  const inside =
    r.top >= Math.max(0, c.top) - 0.5 &&
    r.bottom <= Math.min(window.innerHeight, c.bottom) + 0.5 &&
    r.left >= c.left - 0.5 &&
    r.right <= c.right + 0.5;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return inside && !el.disabled && (hit === el || el.contains(hit));
}

async function withFirstRun(config, body, env = {}) {
  const kestrune = await startKestrune({ config, env });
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

  it('keeps every provider tab of the model step in its place and width whichever is chosen', async () => {
    await withFirstRun((dirs) => configWith({ workspace: dirs.workspace, active: 'openai' }), async ({ page }) => {
      const tabs = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('.onb-card button.tab')].map((b) => {
            const r = b.getBoundingClientRect();
            return { x: r.x.toFixed(2), width: r.width.toFixed(2) };
          }),
        );
      await page.setViewportSize({ width: 1200, height: 780 });
      const names = ['ULVO', 'OpenAI-совместимый', 'Ollama (локально)'];
      // The step is drawn once the start status is in: counted before, there would be no tab yet.
      await page.locator('.onb-card button.tab.on').waitFor();
      // The hidden bold copy that holds a tab's width is no part of its name.
      for (const name of names) assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
      const first = await tabs();
      assert.equal(first.length, names.length);
      for (const name of [...names, 'ULVO']) {
        await page.getByRole('button', { name, exact: true }).click();
        await page.waitForFunction((n) => document.querySelector('.onb-card button.tab.on')?.textContent === n, name);
        assert.deepEqual(await tabs(), first, name);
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

  it('scrolls the onboarding talk inside its card, the profile whole at 1200 × 780 and usable at 900 × 580', async () => {
    const chat = await startFakeChat();
    try {
      await withFirstRun(
        (dirs) => configWith({ workspace: dirs.workspace }),
        async ({ page }) => {
          await page.setViewportSize({ width: 1200, height: 780 });
          await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
          await page.getByLabel('Как к вам обращаться?').fill('Анна');
          await page.getByLabel('Область работы').selectOption('Аналитика');
          await page.getByLabel('Ваши проекты и типичные задачи').fill('Готовлю отчёты по продажам.\nСверяю выгрузки.');

          const longAnswer = [
            'Вот что я понял о вашей работе и что предлагаю:',
            '',
            ...Array.from({ length: 24 }, (_, i) => `${i + 1}. Пункт ${i + 1}: сводные таблицы, проверка выгрузок и отчёты для руководства.`),
            '',
            'Последняя строка длинного ответа.',
          ].join('\n');
          const turns = [
            { answer: 'Чем вы чаще всего заняты в течение недели?' },
            { reply: 'Свожу выгрузки из CRM и 1С.', answer: 'Какие форматы отчётов вам нужны?' },
            { reply: `Excel и презентации. ${'Каждую неделю собираю данные из нескольких систем. '.repeat(8)}`, answer: longAnswer },
            { reply: 'Да, всё так.', answer: 'Понял, подобрал навыки.' },
          ];
          for (const [i, turn] of turns.entries()) {
            chat.pushOnboarding(onboardingReply(turn.answer));
            if (turn.reply === undefined) {
              await page.getByRole('button', { name: 'Обсудить с помощником' }).click();
            } else {
              await page.getByLabel('Ответ помощнику знакомства').fill(turn.reply);
              await page.getByRole('button', { name: 'Ответить' }).click();
            }
            await page.waitForFunction((n) => document.querySelectorAll('.setup-assistant').length === n, i + 1);
            const last = i === turns.length - 1;
            const controls = [
              ['Как к вам обращаться?', 'label'],
              ['Область работы', 'label'],
              ['Ваши проекты и типичные задачи', 'label'],
              ...(last ? [] : [['Ответ помощнику знакомства', 'label']]),
              ['Выбрать навыки вручную', 'button'],
              [last ? 'Перейти к навыкам' : 'Ответить', 'button'],
            ];
            // A reply being typed, so that the send button is live.
            if (!last) await page.getByLabel('Ответ помощнику знакомства').fill('Черновик ответа');
            for (const [width, height] of [
              [1200, 780],
              [900, 580],
            ]) {
              const where = `exchange ${i + 1} at ${width} × ${height}`;
              await page.setViewportSize({ width, height });
              await page.waitForFunction(newestInView);
              const seen = await page.evaluate(cardGeometry);
              assert.deepEqual(seen.outside, [], `${where}: drawn outside the card`);
              assert.equal(seen.cardInWindow, true, where);
              assert.equal(seen.cardScrolls, false, where);
              if (width === 1200) {
                assert.equal(seen.formWhole, true, `${where}: the form shows ${seen.formShown} of its height`);
                assert.deepEqual(seen.scrolling, seen.talkOverflows ? ['setup-conversation'] : [], where);
              }
              if (i === 2) assert.equal(seen.talkOverflows, true, `${where}: the long answer scrolls in the talk`);
              for (const [name, kind] of controls) {
                const control = kind === 'label' ? page.getByLabel(name) : page.getByRole('button', { name, exact: true });
                await control.scrollIntoViewIfNeeded();
                assert.equal(await control.evaluate(usable), true, `${where}: ${name} is not usable`);
              }
              // Bringing a field into view moved the form, not the talk: its newest message stays.
              assert.equal(await page.evaluate(newestInView), true, `${where}: the newest message left the view`);
            }
            if (i === 2) await screenshots(page, 'onboarding-talk-long');
          }
          await screenshots(page, 'onboarding-talk-full');
        },
        { KESTRUNE_PLATFORM_URL: chat.baseUrl },
      );
    } finally {
      await chat.close();
    }
  });

  it('keeps the setup cards still sideways, every step at 1200 × 780 and 900 × 580', async () => {
    // WebKit counts a child's border box, not its margin box, in the card's scrollable width: a
    // child that reaches into the card's padding scrolls the card sideways there, though not in
    // Chromium. So the children must keep to the card's content box, and nothing may scroll.
    const sideways = () =>
      page.evaluate(() => {
        const card = document.querySelector('.onb-card');
        const style = getComputedStyle(card);
        const box = card.getBoundingClientRect();
        const left = box.left + card.clientLeft + parseFloat(style.paddingLeft);
        const right = box.left + card.clientLeft + card.clientWidth - parseFloat(style.paddingRight);
        const reaching = [...card.children]
          .map((el) => [el, el.getBoundingClientRect()])
          .filter(([, r]) => r.width > 0 && (r.left < left - 0.5 || r.right > right + 0.5))
          .map(([el, r]) => `${el.className || el.tagName} ${r.left.toFixed(1)}–${r.right.toFixed(1)} in ${left}–${right}`);
        return { reaching, scrolls: card.scrollWidth > card.clientWidth };
      });
    let page;
    const check = async (step) => {
      for (const [width, height] of [
        [1200, 780],
        [900, 580],
      ]) {
        await page.setViewportSize({ width, height });
        assert.deepEqual(await sideways(), { reaching: [], scrolls: false }, `${step} at ${width} × ${height}`);
      }
    };
    await withFirstRun((dirs) => configWith({ workspace: dirs.workspace, active: 'openai' }), async (opened) => {
      page = opened.page;
      // With its folder chosen the wizard opens on the model step.
      for (const tab of ['ULVO', 'OpenAI-совместимый', 'Ollama (локально)']) {
        await page.getByRole('button', { name: tab, exact: true }).click();
        await page.waitForFunction((n) => document.querySelector('.onb-card button.tab.on')?.textContent === n, tab);
        await check(`the model step, ${tab}`);
      }
      await page.getByRole('button', { name: 'Назад' }).click();
      await page.getByRole('button', { name: 'Дальше' }).waitFor();
      await check('the folder step');
    });

    const chat = await startFakeChat();
    try {
      await withFirstRun(
        (dirs) => configWith({ workspace: dirs.workspace }),
        async (opened) => {
          page = opened.page;
          await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
          await check('the introduction');
          chat.pushOnboarding(onboardingReply('Чем вы чаще всего заняты в течение недели?'));
          await page.getByRole('button', { name: 'Обсудить с помощником' }).click();
          // A paste longer than the reply box takes, and then a profile text too long for the reply:
          // the notices under the box are part of the card too.
          await page.getByLabel('Ответ помощнику знакомства').fill('Сверяю выгрузки. '.repeat(130));
          await waitForText(page, '.setup-cut', 'В ответ помещается 2000 знаков: остальное в него не вошло, и помощник этого не получит.');
          await check('the introduction with a long reply');
          await screenshots(page, 'onboarding-reply-cut');
          await page.getByLabel('Ваши проекты и типичные задачи').fill('Готовлю отчёты по продажам. '.repeat(142));
          await page.locator('.setup-fit:not(:empty)').waitFor();
          await check('the introduction with a long reply and a long profile');
          await screenshots(page, 'onboarding-reply-notices');
          await page.getByRole('button', { name: 'Выбрать навыки вручную' }).click();
          await page.locator('.skill-options label').first().waitFor();
          await check('the skills');
        },
        { KESTRUNE_PLATFORM_URL: chat.baseUrl },
      );
    } finally {
      await chat.close();
    }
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
      const bright = await within(page.evaluate(async (png) => {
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
      }, corner.toString('base64')), 'the page to read the corner\'s screenshot');
      assert.equal(bright, 0, `${bright} near-white pixels in the corner`);
    });
  });
});
