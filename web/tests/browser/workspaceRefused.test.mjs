// A workspace folder whose hidden folder .kestrune the program cannot use, in Debian's Chromium
// against the real program: a new user who picks a folder whose .kestrune is a link is refused at the
// folder step at once, in words that say what stands there, where, and what to do; a user whose configured
// workspace had its .kestrune turned into a link meanwhile (a folder prepared elsewhere) is asked for
// the folder again with that reason after a reload, can leave the failed set-up for the folder
// choice, and reaches the program through another folder.

import assert from 'node:assert/strict';
import { mkdir, rename, symlink } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeChat } from './fakeChat.mjs';
import {
  configWith,
  launchChromium,
  openPage,
  PATIENCE_MS,
  screenshots,
  startKestrune,
  waitForField,
  waitForText,
  within,
} from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

/** The program's answer for a workspace whose .kestrune is a link. */
const linkRefusal = (workspace) =>
  `Служебная папка «${workspace}/.kestrune» — символическая ссылка, а программа хранит сессии, память и навыки ` +
  'только в обычной папке. Выберите другую рабочую папку или замените ссылку .kestrune обычной папкой.';

/** A configuration whose model is served by the fake provider `chat`; `workspace` as the folders give it. */
const withModel = (chat, workspace, extra = {}) => (dirs) => {
  const base = configWith();
  return configWith({
    workspace: workspace(dirs),
    active: 'openai',
    providers: { ...base.providers, openai: { base_url: chat.baseUrl, api_key: 'k', model: 'fake-model', context_windows: {} } },
    ...extra,
  });
};

/** Chooses `folder` with the wizard's folders form, through the program's picker. */
async function chooseInWizard(page, kestrune, folder) {
  await kestrune.pick('folder', folder);
  await page.getByRole('button', { name: 'Выбрать…' }).click();
  await waitForField(page, 'input[aria-label="Рабочая папка Kestrune"]', folder);
}

/** Waits until the program's own start-up work has scanned the skills (it writes into .kestrune). */
/**
 * Waits until the program's own start-up work has reported (the skill scan and the Python check):
 * each sends a status at no fixed moment, and one sent after a test changed the folder would move
 * the page on before the test does.
 */
async function startupReported(kestrune) {
  const deadline = Date.now() + PATIENCE_MS;
  for (;;) {
    const status = (await kestrune.invoke('get_status')).value;
    if (status.skills?.loaded === true && status.python?.path) return;
    if (Date.now() > deadline) throw new Error('the start-up work did not report');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe('a workspace whose .kestrune the program cannot use', () => {
  it('is refused at the folder step as soon as a new user picks it, and another folder gets them through', async () => {
    const chat = await startFakeChat();
    const kestrune = await startKestrune({ config: withModel(chat, () => null) });
    let opened;
    try {
      const prepared = path.join(kestrune.dirs.home, 'prepared');
      await mkdir(path.join(kestrune.dirs.home, 'elsewhere'), { recursive: true });
      await mkdir(prepared, { recursive: true });
      await symlink(path.join(kestrune.dirs.home, 'elsewhere'), path.join(prepared, '.kestrune'));

      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await page.setViewportSize({ width: 1200, height: 780 });
      await waitForText(page, '.steps .on', '1. Папка');
      await chooseInWizard(page, kestrune, prepared);
      // Said at once, at the folder step, in the words the save would refuse it with; no way on.
      await waitForText(page, '.folder-check > span', linkRefusal(prepared));
      assert.equal(await page.getByRole('button', { name: 'Дальше' }).isDisabled(), true);
      await screenshots(page, 'workspace-refused-wizard');
      // Nothing was stored: a reload brings the same wizard.
      assert.equal((await kestrune.invoke('get_status')).value.config.workspace, null);

      await chooseInWizard(page, kestrune, kestrune.dirs.workspace);
      assert.equal(await page.locator('.folder-check').count(), 0);
      await page.getByRole('button', { name: 'Дальше' }).click();
      await page.getByRole('button', { name: 'Начать работу' }).click();
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      assert.equal((await kestrune.invoke('get_status')).value.config.workspace, kestrune.dirs.workspace);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });

  it('made a link after it was chosen, asks for the folder again with the reason and lets the user through', async () => {
    const chat = await startFakeChat();
    const kestrune = await startKestrune({ config: withModel(chat, (dirs) => dirs.workspace) });
    let opened;
    try {
      const workspace = kestrune.dirs.workspace;
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await page.setViewportSize({ width: 1200, height: 780 });
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      await startupReported(kestrune);
      // The page asks for the status at its start and again once its event stream is up: an answer
      // still on its way would bring the move below to the page before the user acts. Every ask it
      // made is over first.
      const asks = (list) => list.filter((p) => p === '/ipc/get_status').length;
      let asking = true;
      try {
        await within(
          (async () => {
            while (asking && (asks(opened.finished) === 0 || asks(opened.finished) < asks(opened.requests))) {
              await new Promise((resolve) => setTimeout(resolve, 20));
            }
          })(),
          "the page's status asks to be answered",
        );
      } finally {
        asking = false;
      }
      // One round trip through the page: the answers read are handed over by then.
      await page.waitForFunction(() => true);
      // The hidden folder moved to another disk and left a link behind.
      const elsewhere = path.join(kestrune.dirs.home, 'other-disk', 'kestrune-data');
      await mkdir(path.dirname(elsewhere), { recursive: true });
      await rename(path.join(workspace, '.kestrune'), elsewhere);
      await symlink(elsewhere, path.join(workspace, '.kestrune'));

      // The set-up cannot be stored there; the refusal says why and offers the way out. A status the
      // start-up work sent at the moment of the move may show the page that instead, before any click:
      // then the folder step already says it, as the reload below does.
      const manual = page.getByRole('button', { name: 'Выбрать навыки вручную' });
      const refused = page.locator('.workspace-refused');
      // The other wait is let go quietly; a page that shows neither fails at the click below.
      await Promise.race([manual.waitFor().catch(() => {}), refused.waitFor().catch(() => {})]);
      if ((await refused.count()) === 0) {
        await manual.click();
        await page.getByRole('button', { name: /^Сохранить навыки/ }).click();
        await waitForText(page, '.skill-setup > .hint.err', linkRefusal(workspace));
        const wayOut = page.getByRole('button', { name: 'Выбрать другую папку' });
        await wayOut.waitFor();
        await screenshots(page, 'workspace-refused-setup');
      }

      // A reload does not trap the user in the set-up: the folder is asked for again, with the reason.
      await page.reload();
      await waitForText(page, '.steps .on', '1. Папка');
      await waitForText(page, '.workspace-refused > b', 'Рабочая папка недоступна');
      await waitForText(page, '.workspace-refused > span', linkRefusal(workspace));
      await screenshots(page, 'workspace-refused-reload');

      const fresh = path.join(kestrune.dirs.home, 'fresh');
      await mkdir(fresh);
      await chooseInWizard(page, kestrune, fresh);
      assert.equal(await page.locator('.workspace-refused').count(), 0);
      await page.getByRole('button', { name: 'Дальше' }).click();
      await page.getByRole('button', { name: 'Начать работу' }).click();
      await waitForText(page, '.onb-card h1', 'Давайте познакомимся');
      await page.getByRole('button', { name: 'Выбрать навыки вручную' }).click();
      await page.getByRole('button', { name: /^Сохранить навыки/ }).click();
      await page.waitForSelector('.composer textarea');
      const status = (await kestrune.invoke('get_status')).value;
      assert.equal(status.config.workspace, fresh);
      assert.equal(status.workspace_missing, false);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await chat.close();
    }
  });
});
