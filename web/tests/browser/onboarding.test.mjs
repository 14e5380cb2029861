// The onboarding journeys in Debian's Chromium against the real program, with the platform's
// onboarding assistant served by the fake provider and a fake skill store: a new user goes from
// the first-run wizard through the talk with the assistant to the skills and the main screen, and
// the result is on disk and survives a restart; without platform and store the built-in skills
// still get the user through; the platform key travels as a bearer token and the talk ends after
// four exchanges.

import assert from 'node:assert/strict';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { onboardingReply, startFakeChat } from './fakeChat.mjs';
import { skillText, startFakeStore } from './fakeStore.mjs';
import { deadAddress, launchChromium, mainConfig, openPage, restartWithFreshPage, screenshots, startKestrune, waitForText } from './support.mjs';

const OPENING = 'Давайте познакомимся. Помоги подобрать навыки под мою работу и проекты.';
const NOT_ENABLED = 'Помощник знакомства ещё не включён на ULVO. Можно выбрать навыки вручную.';
const NO_ANSWER = 'Не удалось получить ответ ULVO. Повторите или выберите навыки вручную.';
const STORE_ONLINE = 'Базовый набор уже в приложении. Остальные навыки скачиваются по выбору и работают локально.';
const STORE_OFFLINE =
  'Хранилище недоступно. Можно настроить базовые и уже установленные навыки, а дополнительные выбрать позже.';
const BUILTIN_LABELS = [
  'Таблицы Excel',
  'Документы Word',
  'PDF и сканы',
  'Исследования',
  'Проверка результата',
  'Презентации',
  'Подбор навыков',
  'Проработка идей',
];

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

const storedConfig = async (kestrune) =>
  JSON.parse(await readFile(path.join(kestrune.dirs.config, 'ru.kestrune.desktop', 'config.json'), 'utf8'));

const skillsDir = (kestrune) => path.join(kestrune.dirs.workspace, '.kestrune', 'skills');

async function exists(p) {
  try {
    await stat(p);
    return true;
  } catch {
    return false;
  }
}

/** The set-up's skill lines as drawn: label, check state and the small line under it. */
const skillLines = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.skill-options label')].map((line) => ({
      label: line.querySelector('b')?.textContent ?? '',
      checked: line.querySelector('input').checked,
      recommended: line.querySelector('.recommended') !== null,
      meta: line.querySelector('.skill-meta')?.textContent ?? '',
    })),
  );

/** The check box of the skill line labelled `label`. */
const skillBox = (page, label) =>
  page.locator('.skill-options label').filter({ has: page.locator('b', { hasText: label }) }).locator('input');

/** Sends the reply box's text (or, before the first exchange, the opening) and waits for the assistant's answer. */
async function exchange(page, { reply, answer }) {
  const answers = await page.locator('.setup-assistant').count();
  if (reply === undefined) {
    await page.getByRole('button', { name: 'Обсудить с помощником' }).click();
  } else {
    await page.getByLabel('Ответ помощнику знакомства').fill(reply);
    await page.getByRole('button', { name: 'Ответить' }).click();
  }
  await page.waitForFunction((n) => document.querySelectorAll('.setup-assistant').length > n, answers);
  await waitForText(page, '.setup-assistant:last-child', answer);
}

describe('onboarding with the platform and the store online', () => {
  it('takes a new user from the wizard through the assistant and the skills to the main screen, for good', async () => {
    const chat = await startFakeChat();
    const store = await startFakeStore();
    const reports = store.add('report-kit', { label: 'Отчёты для руководства', group: 'Аналитика' });
    const bank = store.add('bank-statements', { label: 'Сверка банковских выписок', group: 'Бухгалтерия' });
    store.publish();
    const env = { KESTRUNE_PLATFORM_URL: chat.baseUrl, KESTRUNE_STORE_URL: store.base };
    let kestrune = await startKestrune({ env });
    // A skill the user already keeps for another agent.
    const localSkill = path.join(kestrune.dirs.home, '.agents', 'skills', 'meeting-notes');
    await mkdir(localSkill, { recursive: true });
    await writeFile(path.join(localSkill, 'SKILL.md'), skillText('meeting-notes', 'Протоколы встреч'));
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      let { page } = opened;

      // The first-run wizard: a workspace, then the model.
      await waitForText(page, '.onb-card h1', 'Kestrune');
      await kestrune.pick('folder', kestrune.dirs.workspace);
      await page.getByRole('button', { name: 'Выбрать…' }).first().click();
      await page.waitForFunction(
        (want) => [...document.querySelectorAll('.folders-form input')].some((i) => i.value === want),
        kestrune.dirs.workspace,
      );
      await page.getByRole('button', { name: 'Дальше' }).click();
      await page.getByRole('button', { name: 'OpenAI-совместимый' }).click();
      await page.getByLabel('Адрес API').fill(chat.baseUrl);
      await page.getByLabel('Ключ').fill('test-key');
      await page.getByRole('button', { name: 'Загрузить список' }).click();
      await page.waitForFunction(() => document.querySelector('.form select')?.value === 'fake-model');
      const catalogAnswer = page.waitForResponse((res) => new URL(res.url()).pathname === '/ipc/onboarding_catalog');
      await page.getByRole('button', { name: 'Начать работу' }).click();

      // The introduction: the profile, then the talk.
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      await catalogAnswer;
      await page.getByLabel('Как к вам обращаться?').fill('Анна');
      await page.getByLabel('Область работы').selectOption('Аналитика');
      await page.getByLabel('Ваши проекты и типичные задачи').fill('Готовлю отчёты по продажам.');
      await screenshots(page, 'onboarding-intro');

      // The assistant not enabled yet: its refusal shows and nothing joins the talk; a retry goes through.
      chat.pushOnboarding(onboardingReply('', { status: 404 }));
      await page.getByRole('button', { name: 'Обсудить с помощником' }).click();
      await waitForText(page, '.hint.err', NOT_ENABLED);
      assert.equal(await page.locator('.setup-conversation > *').count(), 0);

      chat.pushOnboarding(onboardingReply('Чем вы **чаще всего** заняты?'));
      await exchange(page, { answer: 'Чем вы чаще всего заняты?' });
      assert.equal(await page.locator('.hint.err').count(), 0);
      chat.pushOnboarding(onboardingReply('Какие форматы отчётов вам нужны?'));
      await exchange(page, { reply: 'Свожу выгрузки из CRM и 1С.', answer: 'Какие форматы отчётов вам нужны?' });
      await screenshots(page, 'onboarding-talk');
      // The last answer recommends one store skill and one the catalog does not know, and moves on.
      chat.pushOnboarding(
        onboardingReply('Подобрал навыки для отчётов.', { recommended: ['report-kit', 'no-such-skill'], ready: true }),
      );
      await page.getByLabel('Ответ помощнику знакомства').fill('Excel и презентации.');
      await page.getByRole('button', { name: 'Ответить' }).click();
      await waitForText(page, '.onb-card h1', 'Выберите навыки под вашу работу');

      // Each request carried the profile, the new message and every earlier exchange; no credential.
      const about =
        'Готовлю отчёты по продажам.\nЧем вы **чаще всего** заняты?\nОтвет: Свожу выгрузки из CRM и 1С.' +
        '\nКакие форматы отчётов вам нужны?\nОтвет: Excel и презентации.';
      const turns = [
        { role: 'user', content: OPENING },
        { role: 'assistant', content: 'Чем вы **чаще всего** заняты?' },
        { role: 'user', content: 'Свожу выгрузки из CRM и 1С.' },
        { role: 'assistant', content: 'Какие форматы отчётов вам нужны?' },
      ];
      const sent = chat.onboardingRequests;
      assert.equal(sent.length, 4);
      assert.deepEqual(
        sent.map((r) => ({ message: r.body.message, history: r.body.history, authorization: r.authorization })),
        [
          { message: OPENING, history: [], authorization: null },
          { message: OPENING, history: [], authorization: null },
          { message: 'Свожу выгрузки из CRM и 1С.', history: turns.slice(0, 2), authorization: null },
          { message: 'Excel и презентации.', history: turns, authorization: null },
        ],
      );
      assert.deepEqual(sent[1].body.profile, { about: 'Готовлю отчёты по продажам.', domain: 'Аналитика', name: 'Анна' });
      assert.equal(sent[3].body.profile.about, about.slice(0, about.lastIndexOf('\nКакие')));

      // The cards: the built-in ones, the store's and the one already on the computer.
      await waitForText(page, '.skill-setup .hint[role="status"]', STORE_ONLINE);
      const lines = await skillLines(page);
      assert.deepEqual(
        lines.map((l) => l.label),
        [...BUILTIN_LABELS, 'Отчёты для руководства', 'Сверка банковских выписок', 'meeting-notes'],
      );
      const byLabel = Object.fromEntries(lines.map((l) => [l.label, l]));
      assert.match(byLabel['Презентации'].meta, /^В приложении · Базовые · /);
      assert.equal(byLabel['Отчёты для руководства'].meta, 'Скачать · Аналитика · Навык Отчёты для руководства');
      assert.equal(byLabel['meeting-notes'].meta, 'Установлен · Локальные · Протоколы встреч');
      // The assistant's known recommendation became the selection.
      assert.deepEqual(
        lines.filter((l) => l.checked).map((l) => l.label),
        ['Отчёты для руководства'],
      );
      assert.equal(byLabel['Отчёты для руководства'].recommended, true);
      assert.equal(await page.getByLabel('Что Kestrune запомнит о вашей работе').inputValue(), about);

      await skillBox(page, 'Сверка банковских выписок').check();
      await skillBox(page, 'Презентации').check();
      await page.getByText('Выбрано: 3').waitFor();
      await page.getByText('Загрузка выбранных навыков: до 0,0 МБ.', { exact: false }).waitFor();
      await screenshots(page, 'onboarding-skills');

      // One package is held back: the progress shows the other one done.
      const held = store.hold(bank);
      await page.getByRole('button', { name: 'Сохранить навыки (3)' }).click();
      await page.getByRole('button', { name: 'Подготавливаю навыки…' }).waitFor();
      await held.arrived;
      await page.getByText('Подготовка навыков: 1 из 2').waitFor();
      assert.equal(await skillBox(page, 'Презентации').isDisabled(), true);
      await screenshots(page, 'onboarding-installing');
      held.release();
      await page.waitForSelector('.composer textarea');
      assert.equal(await page.locator('.onb-card').count(), 0);

      // On disk: the profile block, the chosen skills and nothing else, the stored choice.
      const userMd = await readFile(path.join(kestrune.dirs.workspace, '.kestrune', 'USER.md'), 'utf8');
      assert.ok(
        userMd.includes(
          `<!-- kestrune:profile -->\n# Пользователь и работа\n\nИмя: Анна\nОбласть: Аналитика\n\n${about}\n<!-- /kestrune:profile -->`,
        ),
        userMd,
      );
      const skills = skillsDir(kestrune);
      assert.equal(
        await readFile(path.join(skills, 'report-kit', 'SKILL.md'), 'utf8'),
        skillText('report-kit', 'Навык Отчёты для руководства', '# Отчёты для руководства\n'),
      );
      assert.equal(await readFile(path.join(skills, 'report-kit', 'reference', 'notes.md'), 'utf8'), 'Заметки навыка report-kit.\n');
      assert.ok(await exists(path.join(skills, 'bank-statements', 'SKILL.md')));
      assert.match(await readFile(path.join(skills, 'pptx', 'SKILL.md'), 'utf8'), /^---\nname: pptx\ndescription: /);
      assert.equal(await exists(path.join(skills, 'xlsx')), false);
      assert.equal(await exists(path.join(skills, 'meeting-notes')), false);
      assert.deepEqual(store.packageRequests().sort(), [reports, bank].map((r) => new URL(r.package.url).pathname).sort());
      const config = await storedConfig(kestrune);
      assert.equal(config.onboarding_complete, true);
      assert.deepEqual(config.enabled_skills, ['report-kit', 'bank-statements', 'pptx']);
      assert.deepEqual(config.profile, { name: 'Анна', domain: 'Аналитика', about });
      assert.deepEqual(opened.problems, []);

      // A restart opens straight on the main screen.
      ({ kestrune, opened } = await restartWithFreshPage(browser, kestrune, opened, { env }));
      page = opened.page;
      await page.waitForSelector('.composer textarea');
      assert.equal(await page.locator('.onb-card').count(), 0);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await store.close();
      await chat.close();
    }
  });
});

describe('onboarding without the platform and the store', () => {
  it('shows the assistant failure, offers the built-in skills only and finishes with them', async () => {
    const chat = await startFakeChat();
    const dead = await deadAddress();
    const kestrune = await startKestrune({
      config: mainConfig(chat, { onboarding_complete: false }),
      env: { KESTRUNE_PLATFORM_URL: `${dead}/v1`, KESTRUNE_STORE_URL: `${dead}/store/` },
    });
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      await page.getByRole('button', { name: 'Обсудить с помощником' }).click();
      await waitForText(page, '.hint.err', NO_ANSWER);
      assert.equal(await page.locator('.setup-conversation > *').count(), 0);
      // The send button is back for a retry.
      await page.getByRole('button', { name: 'Обсудить с помощником' }).waitFor();
      await screenshots(page, 'onboarding-offline-intro');

      await page.getByRole('button', { name: 'Выбрать навыки вручную' }).click();
      await waitForText(page, '.skill-setup .hint[role="status"]', STORE_OFFLINE);
      const lines = await skillLines(page);
      assert.deepEqual(
        lines.map((l) => l.label),
        BUILTIN_LABELS,
      );
      assert.ok(lines.every((l) => l.meta.startsWith('В приложении · Базовые · ')));
      assert.deepEqual(
        lines.filter((l) => l.checked).map((l) => l.label),
        BUILTIN_LABELS.slice(0, 5),
      );
      await screenshots(page, 'onboarding-offline-skills');

      // Only tables and ideas.
      for (const label of BUILTIN_LABELS.slice(1, 5)) await skillBox(page, label).uncheck();
      await skillBox(page, 'Проработка идей').check();
      await page.getByRole('button', { name: 'Сохранить навыки (2)' }).click();
      await page.waitForSelector('.composer textarea');

      const skills = skillsDir(kestrune);
      assert.match(await readFile(path.join(skills, 'xlsx', 'SKILL.md'), 'utf8'), /^---\nname: xlsx\n/);
      assert.match(await readFile(path.join(skills, 'brainstorming', 'SKILL.md'), 'utf8'), /^---\nname: brainstorming\n/);
      assert.equal(await exists(path.join(skills, 'docx')), false);
      const config = await storedConfig(kestrune);
      assert.equal(config.onboarding_complete, true);
      assert.deepEqual(config.enabled_skills, ['xlsx', 'brainstorming']);
      assert.match(
        await readFile(path.join(kestrune.dirs.workspace, '.kestrune', 'USER.md'), 'utf8'),
        /<!-- kestrune:profile -->\n# Пользователь и работа\n/,
      );
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});

describe('the talk with the onboarding assistant', () => {
  it('sends the platform key as a bearer token and ends after four exchanges', async () => {
    const chat = await startFakeChat();
    const config = mainConfig(chat, (dirs, base) => ({
      onboarding_complete: false,
      providers: { ...base.providers, ulvo: { ...base.providers.ulvo, api_key: 'ulvo-key' } },
    }));
    const kestrune = await startKestrune({ config, env: { KESTRUNE_PLATFORM_URL: chat.baseUrl } });
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      for (let turn = 1; turn <= 4; turn++) {
        chat.pushOnboarding(onboardingReply(`Вопрос ${turn}`));
        await exchange(page, { reply: turn === 1 ? undefined : `Ответ ${turn}`, answer: `Вопрос ${turn}` });
        const request = chat.onboardingRequests.at(-1);
        assert.equal(request.authorization, 'Bearer ulvo-key');
        assert.equal(request.body.history.length, 2 * (turn - 1));
      }
      // Four exchanges fill the talk: no reply box, no send button, only the way on.
      assert.equal(await page.getByLabel('Ответ помощнику знакомства').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Ответить' }).count(), 0);
      await page.getByRole('button', { name: 'Перейти к навыкам' }).click();
      await waitForText(page, '.onb-card h1', 'Выберите навыки под вашу работу');
      assert.equal(chat.onboardingRequests.length, 4);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});
