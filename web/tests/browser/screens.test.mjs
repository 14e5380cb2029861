// The screens around the conversation, in Debian's Chromium against the real program: a new user
// goes through the first-run wizard; sessions are kept from the sidebar; the projects and tasks
// panels switch projects and stop runs; every setting survives a restart; the memory dialog edits
// and meets a conflict; the context meter follows a run and the update banner its events.

import assert from 'node:assert/strict';
import { lstat, mkdir, readFile, readdir, rm, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeChat, textReply, toolReply } from './fakeChat.mjs';
import { PATIENCE_MS, configWith, launchChromium, mainConfig, openPage, restartWithFreshPage, screenshots, startKestrune, waitForText, withMainScreen } from './support.mjs';

const NBSP = '\u00a0';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

/** Runs `body` with a fake provider, a fresh program and one page on its main screen. */
const withMain = (overrides, body, options) => withMainScreen(browser, overrides, body, options);

const storedConfig = async (kestrune) =>
  JSON.parse(await readFile(path.join(kestrune.dirs.config, 'ru.kestrune.desktop', 'config.json'), 'utf8'));

/** Sends a task from the composer and waits until its run has ended. */
async function runTask(page, text) {
  const ends = await page.locator('.end').count();
  await page.fill('.composer textarea', text);
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => document.querySelectorAll('.end').length > n, ends);
}

const sidebar = (page) => page.locator('#session-sidebar');
const rowTitles = (page) => sidebar(page).locator('.session-title').allTextContents();

/** Waits until the sidebar lists exactly these titles, in this order. */
async function waitForTitles(page, titles) {
  try {
    await page.waitForFunction(
      (want) =>
        JSON.stringify([...document.querySelectorAll('#session-sidebar .session-title')].map((t) => t.textContent)) ===
        JSON.stringify(want),
      titles,
      { timeout: PATIENCE_MS },
    );
  } catch {
    assert.deepEqual(await rowTitles(page), titles);
  }
}

describe('a new user', () => {
  it('chooses a workspace and a model in the wizard and goes on to the next screen', async () => {
    const chat = await startFakeChat();
    const kestrune = await startKestrune();
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await waitForText(page, '.onb-card h1', 'Kestrune');
      const next = page.getByRole('button', { name: 'Дальше' });
      assert.equal(await next.isDisabled(), true);
      await screenshots(page, 'wizard-folder');

      // A cancelled folder dialog changes nothing; a chosen one fills the workspace field.
      await kestrune.pick('folder', null);
      await page.getByRole('button', { name: 'Выбрать…' }).first().click();
      await kestrune.pick('folder', kestrune.dirs.workspace);
      await page.getByRole('button', { name: 'Выбрать…' }).first().click();
      await page.waitForFunction(
        (want) => [...document.querySelectorAll('.folders-form input')].some((i) => i.value === want),
        kestrune.dirs.workspace,
      );
      await next.click();

      await page.getByRole('button', { name: 'OpenAI-совместимый' }).click();
      const start = page.getByRole('button', { name: 'Начать работу' });
      assert.equal(await start.isDisabled(), true);
      await page.getByLabel('Адрес API').fill(chat.baseUrl);
      await page.getByLabel('Ключ').fill('test-key');
      await page.getByRole('button', { name: 'Загрузить список' }).click();
      // The loaded list picks its first model for an empty one, and shows the window the API gave.
      await page.waitForFunction(() => document.querySelector('.form select')?.value === 'fake-model');
      await page.getByText(`Авто по данным API — 131${NBSP}072 токена. Пустое поле использует этот лимит.`).waitFor();
      await screenshots(page, 'wizard-model');
      await start.click();

      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      const config = await storedConfig(kestrune);
      assert.equal(config.workspace, kestrune.dirs.workspace);
      assert.equal(config.active, 'openai');
      assert.deepEqual(
        { base_url: config.providers.openai.base_url, api_key: config.providers.openai.api_key, model: config.providers.openai.model },
        { base_url: chat.baseUrl, api_key: 'test-key', model: 'fake-model' },
      );
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});

describe('the sessions sidebar', () => {
  it('lists, searches, opens, creates, renames, pins, archives, restores and deletes sessions', async () => {
    await withMain({}, async ({ page }) => {
      // The program starts with a fresh session; its first message names it.
      await page.waitForFunction(
        () => document.querySelector('#session-sidebar .session-row.active .session-title')?.textContent === 'Новая сессия',
      );
      await runTask(page, 'Отчёт по продажам');
      await page.waitForFunction(
        () => document.querySelector('#session-sidebar .session-title')?.textContent === 'Отчёт по продажам',
      );
      await page.getByRole('button', { name: '+ Новая сессия' }).click();
      await page.locator('.empty h2').waitFor();
      await runTask(page, 'Сводка по складу');
      await waitForTitles(page, ['Сводка по складу', 'Отчёт по продажам']);

      // Opening the older session shows its conversation.
      await sidebar(page).getByRole('button', { name: 'Отчёт по продажам' }).first().click();
      await waitForText(page, '.msg.user .bubble', 'Отчёт по продажам');

      // Rename: the form starts with the stored title; an empty title cannot be saved.
      await sidebar(page).getByRole('button', { name: 'Переименовать сессию «Сводка по складу»' }).click();
      const field = sidebar(page).getByLabel('Название сессии');
      await field.fill('   ');
      assert.equal(await sidebar(page).getByRole('button', { name: 'Сохранить' }).isDisabled(), true);
      await field.fill('Склад: итоги');
      await field.press('Enter');
      await page.waitForFunction(() =>
        [...document.querySelectorAll('#session-sidebar .session-title')].some((t) => t.textContent === 'Склад: итоги'),
      );

      // A pinned session stands above newer ones.
      await sidebar(page).getByRole('button', { name: 'Закрепить сессию «Отчёт по продажам»' }).click();
      await page.waitForFunction(
        () => document.querySelector('#session-sidebar .session-title')?.textContent === 'Отчёт по продажам',
      );

      // Search finds sessions by title across the archive.
      await sidebar(page).getByRole('button', { name: 'Архивировать сессию «Склад: итоги»' }).click();
      await page.waitForFunction(() => document.querySelectorAll('#session-sidebar .session-row').length === 1);
      await sidebar(page).getByRole('button', { name: 'Архив', exact: true }).click();
      await page.waitForFunction(
        () => document.querySelector('#session-sidebar .session-title')?.textContent === 'Склад: итоги',
      );
      await screenshots(page, 'sidebar-archive');
      await sidebar(page).getByRole('button', { name: 'Текущие', exact: true }).click();
      await sidebar(page).getByLabel('Найти сессию во всех проектах').fill('СКЛАД');
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll('#session-sidebar .session-row')];
        return rows.length === 1 && rows[0].textContent.includes('Рабочая папка · архив');
      });
      await sidebar(page).getByRole('button', { name: 'Вернуть из архива сессию «Склад: итоги»' }).click();
      await sidebar(page).getByLabel('Найти сессию во всех проектах').fill('');
      await page.waitForFunction(() => document.querySelectorAll('#session-sidebar .session-row').length === 2);

      // Delete asks first; "Отмена" keeps the session, "Удалить" removes it for good.
      await sidebar(page).getByRole('button', { name: 'Удалить сессию «Склад: итоги»' }).click();
      await sidebar(page).getByText('Удалить сессию «Склад: итоги»? История сообщений будет стёрта.').waitFor();
      await screenshots(page, 'sidebar-delete');
      await sidebar(page).getByRole('button', { name: 'Отмена' }).click();
      await sidebar(page).getByRole('button', { name: 'Удалить сессию «Склад: итоги»' }).click();
      await sidebar(page).getByRole('button', { name: 'Удалить', exact: true }).click();
      await page.waitForFunction(() => document.querySelectorAll('#session-sidebar .session-row').length === 1);
      assert.deepEqual(await rowTitles(page), ['Отчёт по продажам']);
      const listed = await page.evaluate(async () => document.querySelectorAll('#session-sidebar .session-row').length);
      assert.equal(listed, 1);
    });
  });

  it('shows each row whole at its width, keeps what it holds while hidden, and leaves a session archived while shown', async () => {
    await withMain({ permissions: { write: 'ask' } }, async ({ page, chat }) => {
      const title = 'Сверка банковских выписок за четвёртый квартал';
      // A run waiting for permission, then a new session: the first row reads "Ждёт разрешения".
      chat.push(toolReply([{ id: 'call_1', name: 'write', args: { path: 'a.md', content: 'текст' } }]));
      await page.fill('.composer textarea', title);
      await page.keyboard.press('Enter');
      await page.locator('.tool.ask').waitFor();
      await page.getByRole('button', { name: '+ Новая сессия' }).click();
      await page.locator('.empty h2').waitFor();
      await sidebar(page).getByText('Ждёт разрешения').waitFor();

      const rows = () =>
        page.$$eval('#session-sidebar .session-row:not(.session-form)', (list) =>
          list.map((row) => {
            const whole = (el) => el === null || el.scrollWidth <= el.clientWidth + 0.5;
            const shown = (b) => Number(getComputedStyle(b).opacity) > 0;
            const titleBox = row.querySelector('.session-title').getBoundingClientRect();
            const rowBox = row.getBoundingClientRect();
            return {
              title: row.querySelector('.session-title').textContent,
              meta: row.querySelector('.session-meta').textContent,
              metaWhole: whole(row.querySelector('.session-meta')),
              placeWhole: whole(row.querySelector('.session-location')),
              // The title has the row's width, less its padding.
              titleRoom: titleBox.width >= rowBox.width - 20,
              actions: [...row.querySelectorAll('.session-actions > button')].filter(shown).length,
            };
          }),
        );
      await page.mouse.move(600, 400);
      for (const [width, height] of [
        [1200, 780],
        [900, 580],
      ]) {
        await page.setViewportSize({ width, height });
        const drawn = await rows();
        assert.deepEqual(
          drawn.map(({ title: t, meta, metaWhole, titleRoom, actions }) => ({ t, meta: meta === 'Ждёт разрешения' ? meta : 'time', metaWhole, titleRoom, actions })),
          [
            // The current row shows its actions; another shows them only when hovered or focused.
            { t: 'Новая сессия', meta: 'time', metaWhole: true, titleRoom: true, actions: 4 },
            { t: title, meta: 'Ждёт разрешения', metaWhole: true, titleRoom: true, actions: 0 },
          ],
          `${width}`,
        );
      }
      await sidebar(page).locator('.session-row', { hasText: title }).hover();
      assert.equal((await rows())[1].actions, 4);
      await screenshots(page, 'sidebar-rows');

      // Archiving the shown session opens the next current one and says so.
      await sidebar(page).getByRole('button', { name: 'Архивировать сессию «Новая сессия»' }).click();
      await waitForText(
        page,
        '#session-sidebar .session-notice',
        `Сессия «Новая сессия» перенесена в архив. Открыта сессия «${title}».`,
      );
      await waitForText(page, '#session-sidebar .session-row.active .session-title', title);
      await waitForText(page, '.msg.user .bubble', title);

      // A search result names its place and the archive whole.
      await sidebar(page).getByLabel('Найти сессию во всех проектах').fill('новая');
      await waitForText(page, '#session-sidebar .session-location', 'Рабочая папка · архив');
      assert.deepEqual(
        (await rows()).map((r) => r.placeWhole),
        [true],
      );

      // Hidden and shown again, the sidebar keeps the search, the view and an open form.
      await sidebar(page).getByLabel('Найти сессию во всех проектах').fill('');
      await sidebar(page).getByRole('button', { name: 'Архив', exact: true }).click();
      await sidebar(page).getByRole('button', { name: 'Переименовать сессию «Новая сессия»' }).click();
      await sidebar(page).getByLabel('Название сессии').fill('Черновик');
      const toggle = page.locator('.sessions-btn');
      await toggle.click();
      await sidebar(page).waitFor({ state: 'hidden' });
      await toggle.click();
      await sidebar(page).waitFor({ state: 'visible' });
      assert.equal(await sidebar(page).getByLabel('Название сессии').inputValue(), 'Черновик');
      assert.equal(await sidebar(page).getByRole('button', { name: 'Архив', exact: true }).getAttribute('aria-pressed'), 'true');
      await sidebar(page).getByRole('button', { name: 'Отмена' }).click();
      await sidebar(page).getByRole('button', { name: 'Текущие', exact: true }).click();
      await sidebar(page).getByLabel('Найти сессию во всех проектах').fill('сверка');
      await toggle.click();
      await toggle.click();
      assert.equal(await sidebar(page).getByLabel('Найти сессию во всех проектах').inputValue(), 'сверка');
    });
  });

  it('switches the active project from the projects panel and stops a background run from the tasks panel', async () => {
    const projects = (dirs) => ({
      project_folders: [
        { id: 'p-alpha', path: path.join(dirs.home, 'alpha') },
        { id: 'p-beta', path: path.join(dirs.home, 'beta') },
      ],
    });
    const chat = await startFakeChat();
    const kestrune = await startKestrune({ config: mainConfig(chat, projects) });
    for (const name of ['alpha', 'beta']) await mkdir(path.join(kestrune.dirs.home, name), { recursive: true });
    // beta's AGENTS.md leads out of its folder: the agent leaves it out, and the panel says so.
    await writeFile(path.join(kestrune.dirs.home, 'private.txt'), 'not for the agent');
    await symlink(path.join(kestrune.dirs.home, 'private.txt'), path.join(kestrune.dirs.home, 'beta', 'AGENTS.md'));
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await page.waitForSelector('.composer textarea');

      await page.getByRole('button', { name: /^Проект: Все проекты/ }).click();
      const drawer = page.getByRole('dialog', { name: 'Проекты' });
      await drawer.waitFor();
      await drawer.getByText('Агент не читает AGENTS.md этого проекта', { exact: false }).waitFor();
      await screenshots(page, 'projects-panel');
      await drawer.getByRole('button', { name: /alpha/ }).click();
      await drawer.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: /^Проект: alpha/ }).waitFor();
      assert.equal((await storedConfig(kestrune)).active_project, 'p-alpha');

      // A run that streams slowly keeps running in the background while another session is shown.
      const long = 'Считаю. '.repeat(400);
      chat.push(textReply(long, { size: 8, delay: 10, hold: true }));
      await page.fill('.composer textarea', 'Долгая задача');
      await page.keyboard.press('Enter');
      await chat.waitForRequests(1);
      await page.getByRole('button', { name: 'Задачи · 1' }).waitFor();
      await page.getByRole('button', { name: '+ Новая сессия' }).click();
      await page.locator('.empty h2').waitFor();

      await page.getByRole('button', { name: 'Задачи · 1' }).click();
      const tasks = page.getByRole('dialog', { name: 'Задачи' });
      await tasks.getByText('Работает в фоне').waitFor();
      await tasks.getByText('Долгая задача').waitFor();
      await screenshots(page, 'tasks-panel');
      await tasks.getByRole('button', { name: 'Остановить' }).click();
      await tasks.getByText('Сейчас нет работающих задач.').waitFor();
      await page.keyboard.press('Escape');
      await tasks.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Задачи · 0' }).waitFor();
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});

describe('the settings dialog', () => {
  it('saves every field, shows refusals in the dialog and reads everything back after a restart', async () => {
    const chat = await startFakeChat();
    let kestrune = await startKestrune({ config: mainConfig(chat) });
    const project = path.join(kestrune.dirs.home, 'clients');
    const memoryDir = path.join(kestrune.dirs.home, 'shared-memory');
    const mySkills = path.join(kestrune.dirs.home, 'my-skills');
    const teamSkills = path.join(kestrune.dirs.home, 'team skills');
    const newWorkspace = path.join(kestrune.dirs.home, 'work2');
    await mkdir(newWorkspace, { recursive: true });
    await mkdir(project, { recursive: true });
    await mkdir(memoryDir, { recursive: true });
    await mkdir(mySkills, { recursive: true });
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      let { page } = opened;
      await page.waitForSelector('.composer textarea');
      await page.getByRole('button', { name: 'Настройки' }).click();
      let dialog = page.getByRole('dialog', { name: 'Настройки' });
      await dialog.waitFor();
      await screenshots(page, 'settings');

      // A new workspace folder, then a project folder beside it.
      await kestrune.pick('folder', newWorkspace);
      await dialog.getByRole('button', { name: 'Выбрать…' }).first().click();
      await page.waitForFunction(
        (want) => document.querySelector('.modal input[aria-label="Рабочая папка Kestrune"]')?.value === want,
        newWorkspace,
      );
      await kestrune.pick('folder', project);
      await dialog.getByRole('button', { name: '+ Добавить папку проекта' }).click();
      await dialog.getByText(project, { exact: true }).first().waitFor();
      await dialog.getByRole('radio', { name: /Тёмная/ }).click();
      // The model: the platform's media switch, then back to the OpenAI-style provider, whose
      // list loads by itself, and another model from it.
      await dialog.getByRole('button', { name: 'ULVO', exact: true }).click();
      await dialog.getByText('Использовать для генерации media').click();
      await dialog.getByRole('button', { name: 'OpenAI-совместимый' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.modal .form select option').length >= 2);
      await dialog.locator('.form select').selectOption('fake-small');
      await dialog.getByLabel('Ключ').fill('second-key');
      await dialog.getByLabel('Контекстное окно модели, токены').fill('100');
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.getByText('Укажите размер окна от 4096 до 4000000 токенов или оставьте поле пустым.').waitFor();
      await dialog.getByLabel('Контекстное окно модели, токены').fill('65536');
      const rows = dialog.locator('.perms select');
      await rows.first().selectOption('deny');
      await dialog.getByLabel('Лимит шагов на задачу').fill('150');
      await dialog.getByPlaceholder('авто: встроенный → системный').fill('/usr/bin/python3');
      // A skills folder must be a full path to a folder that is there.
      await dialog.locator('textarea').first().fill(`~/my-skills\n  ${teamSkills}  \n\n`);
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.getByText('Каталог скилов «~/my-skills» — укажите полный путь, он начинается с «/».').waitFor();
      await dialog.locator('textarea').first().fill(`${mySkills}\n  ${teamSkills}  \n\n`);
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.getByText(`Каталог скилов «${teamSkills}» не найден — исправьте путь или уберите строку.`).waitFor();
      await mkdir(teamSkills, { recursive: true });
      await kestrune.pick('folder', memoryDir);
      await dialog.getByRole('button', { name: 'Выбрать…' }).last().click();
      await page.waitForFunction(
        (want) => [...document.querySelectorAll('.modal input')].some((i) => i.value === want),
        memoryDir,
      );

      // A fraction is refused in the dialog before anything is sent; the input stays.
      await dialog.getByLabel('Лимит шагов на задачу').fill('2.5');
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.getByText('Лимит шагов должен быть целым числом.').waitFor();
      await dialog.getByLabel('Лимит шагов на задачу').fill('150');

      // The back-end's own refusal: the project folder vanished before saving.
      await rm(project, { recursive: true });
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      const refusal = dialog.locator('.modal-foot .err');
      await refusal.waitFor();
      assert.notEqual((await refusal.textContent()).trim(), '');
      assert.equal(await dialog.getByLabel('Лимит шагов на задачу').inputValue(), '150');
      await mkdir(project, { recursive: true });

      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.waitFor({ state: 'detached' });
      const firstPermission = Object.keys((await storedConfig(kestrune)).permissions).sort()[0];

      ({ kestrune, opened } = await restartWithFreshPage(browser, kestrune, opened));
      page = opened.page;
      await page.waitForSelector('.composer textarea');
      // The stored theme is applied once the first status is drawn, not with it.
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');

      const config = await storedConfig(kestrune);
      assert.equal(config.theme, 'dark');
      assert.equal(config.max_steps, 150);
      assert.equal(config.python_path, '/usr/bin/python3');
      assert.deepEqual(config.skills_dirs, [mySkills, teamSkills]);
      assert.equal(config.memory_dir, memoryDir);
      assert.equal(config.permissions[firstPermission], 'deny');
      assert.equal(config.workspace, newWorkspace);
      assert.equal(config.ulvo_media, true);
      assert.equal(config.active, 'openai');
      assert.deepEqual(
        { ...config.providers.openai },
        { base_url: chat.baseUrl, api_key: 'second-key', model: 'fake-small', context_windows: { 'fake-small': 65536 } },
      );
      assert.deepEqual(
        config.project_folders.map((f) => f.path),
        [project],
      );

      // The dialog shows what was stored.
      await page.getByRole('button', { name: 'Настройки' }).click();
      dialog = page.getByRole('dialog', { name: 'Настройки' });
      await dialog.waitFor();
      assert.equal(await dialog.getByLabel('Лимит шагов на задачу').inputValue(), '150');
      assert.equal(await dialog.getByLabel('Контекстное окно модели, токены').inputValue(), '65536');
      assert.equal(await dialog.locator('textarea').first().inputValue(), `${mySkills}\n${teamSkills}`);
      assert.equal(await dialog.locator('.perms select').first().inputValue(), 'deny');
      await dialog.getByText(project, { exact: true }).first().waitFor();

      // The feed is out of reach (or no key is built in): the failure is shown, nothing stays "Проверяю…".
      await dialog.getByRole('button', { name: 'Проверить обновления' }).click();
      await dialog.getByText(/^(Обновления в этой сборке не настроены|Не удалось связаться с сервером обновлений)/).waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});

describe('the memory dialog', () => {
  it('edits each scope and shows the conflict when the file changed on disk meanwhile', async () => {
    await withMain({}, async ({ page, kestrune }) => {
      await page.getByRole('button', { name: /^Память: 0/ }).click();
      const dialog = page.locator('dialog.memory-dialog');
      await dialog.getByText('Здесь пока нет записей.', { exact: false }).waitFor();
      await screenshots(page, 'memory-empty');

      await dialog.getByRole('button', { name: 'Редактировать' }).click();
      const area = dialog.getByLabel('Текст памяти');
      assert.equal(await area.inputValue(), '- ');
      await area.fill('- Отчёты — в Markdown');
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.getByText('Сохранено').waitFor();
      await page.getByRole('button', { name: /^Память: 1/ }).waitFor();
      const globalPath = (await dialog.locator('.memory-path').textContent()).trim();
      assert.match(await readFile(globalPath, 'utf8'), /- Отчёты — в Markdown/);

      // The agent (here: the test) changes the file while the user edits: the save is refused
      // and the user's draft stays until they discard it.
      await dialog.getByRole('button', { name: 'Редактировать' }).click();
      await area.fill('- Отчёты — в Markdown\n- Графики — столбцами');
      await writeFile(globalPath, `${await readFile(globalPath, 'utf8')}\n- Запись агента\n`);
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog
        .getByText(
          'Память изменилась после открытия. Скопируйте свои правки, загрузите свежую версию и повторите сохранение.',
        )
        .waitFor();
      assert.equal(await area.inputValue(), '- Отчёты — в Markdown\n- Графики — столбцами');
      await screenshots(page, 'memory-conflict');
      await dialog.getByRole('button', { name: 'Отменить правки' }).click();
      await dialog.getByText('Запись агента').waitFor();

      // The workspace's own memory.
      await dialog.getByRole('button', { name: 'Рабочая папка' }).click();
      await dialog.getByRole('button', { name: 'Редактировать' }).click();
      await area.fill('- Продажи лежат в sales.csv');
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.getByText('Сохранено').waitFor();
      const stored = await readFile(path.join(kestrune.dirs.workspace, '.kestrune', 'memory.md'), 'utf8');
      assert.match(stored, /- Продажи лежат в sales\.csv/);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
    });
  });
  it('offers a way out of a planted memory file: the link goes to the trash and the memory opens', async () => {
    await withMain({}, async ({ page, kestrune }) => {
      const hidden = path.join(kestrune.dirs.workspace, '.kestrune');
      const outside = path.join(kestrune.dirs.home, 'private.txt');
      await writeFile(outside, '- чужая тайна\n');
      await mkdir(hidden, { recursive: true });
      await symlink(outside, path.join(hidden, 'memory.md'));

      await page.getByRole('button', { name: /^Память: / }).click();
      const dialog = page.locator('dialog.memory-dialog');
      await dialog.getByRole('button', { name: 'Рабочая папка' }).click();
      await dialog.getByText(`«${path.join(hidden, 'memory.md')}» — символическая ссылка`, { exact: false }).waitFor();
      assert.equal(await dialog.getByText('чужая тайна').count(), 0);
      await screenshots(page, 'memory-planted-link');

      await dialog.getByRole('button', { name: 'Убрать в корзину' }).click();
      await dialog.getByText('Здесь пока нет записей.', { exact: false }).waitFor();
      // The link itself is in the trash; what it led to is as it was.
      const trashed = await readdir(path.join(hidden, 'trash'));
      assert.equal(trashed.length, 1);
      assert.ok((await lstat(path.join(hidden, 'trash', trashed[0]))).isSymbolicLink());
      assert.equal(await readFile(outside, 'utf8'), '- чужая тайна\n');
      await page.keyboard.press('Escape');
    });
  });
});


describe('the context meter and the update banner', () => {
  it('follows a run in the meter and offers, refuses and postpones an update', async () => {
    await withMain(
      (dirs, config) => ({
        providers: {
          ...config.providers,
          openai: { ...config.providers.openai, context_windows: { 'fake-model': 32768 } },
        },
      }),
      async ({ page, kestrune, chat }) => {
        await waitForText(page, '.context-values', '—');
        await runTask(page, 'Посчитай итоги');
        // The provider counted 10 input tokens: measured, so no "≈".
        await waitForText(page, '.context-values', `10 / 32${NBSP}768`);
        await page.locator('.context-meter summary').click();
        await page.locator('.context-details').getByText('Последний запрос').waitFor();
        await page.locator('.context-details').getByText('Лимит окна').waitFor();
        await screenshots(page, 'context-meter');
        await page.keyboard.press('Escape');

        await kestrune.emit('update_available', {
          version: '0.3.0',
          current: '0.2.13',
          notes: 'Исправления\nи новые навыки',
          date: '2026-12-01T00:00:00+00:00:00',
        });
        const bar = page.locator('.update');
        await bar.getByText('Доступна версия 0.3.0').waitFor();
        await screenshots(page, 'update-banner');
        await bar.getByRole('button', { name: 'Обновить' }).click();
        // The offer came from the test, not from a check: there is nothing to install.
        await bar.getByText('Обновление не найдено — проверьте ещё раз').waitFor();
        await bar.getByRole('button', { name: 'Обновить' }).waitFor();
        await bar.getByRole('button', { name: 'Позже' }).click();
        await bar.waitFor({ state: 'detached' });

        await kestrune.emit('update_available', { version: '0.3.1', current: '0.2.13', notes: '', date: '' });
        await bar.getByText('Доступна версия 0.3.1').waitFor();

        // While a run is going the install is refused: the button waits for the end of the task.
        chat.push(textReply('Думаю. '.repeat(200), { size: 8, delay: 10, hold: true }));
        await page.fill('.composer textarea', 'Долгая задача');
        await page.keyboard.press('Enter');
        await chat.waitForRequests(2);
        await page.waitForFunction(() => {
          const button = [...document.querySelectorAll('.update button')].find((b) => b.textContent === 'Обновить');
          return button?.disabled === true && button.title === 'Дождитесь конца задачи';
        });
        await page.getByRole('button', { name: 'Остановить агента' }).click();
        await page.waitForFunction(() => {
          const button = [...document.querySelectorAll('.update button')].find((b) => b.textContent === 'Обновить');
          return button?.disabled === false;
        });

        // Download progress replaces the buttons: a share while the size is known, bytes without it.
        await kestrune.emit('update_progress', { done: 512, total: 2048 });
        await bar.getByText('Загрузка 25% — после неё приложение перезапустится').waitFor();
        await kestrune.emit('update_progress', { done: 3 * 1024 * 1024, total: null });
        await bar.getByText('Загрузка 3.0 МБ — после неё приложение перезапустится').waitFor();
        assert.equal(await bar.getByRole('button').count(), 0);
      },
    );
  });
});
