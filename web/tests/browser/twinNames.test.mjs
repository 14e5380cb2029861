// Names that differ only where a user cannot see it, in Debian's Chromium against the real program:
// " notes.txt" beside "notes.txt", "twin.txt " beside "twin.txt", an NFC name beside its NFD twin,
// and a name with a byte that is not UTF-8. Each reads as its own letters with a mark for what cannot
// be seen (␣ for an end space, a tag for a decomposed name), so the review list, the file cards and
// the viewer never show two of them alike, and every address the page sends back reaches exactly the
// entry it was given for: the viewer shows that file's own text, its place names it as a terminal
// takes it, a link of the answer opens the file the model wrote, and a waiting "twin.txt " is read as
// the text it is, in the viewer and in a new tab.

import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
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

const NFC = '\u00e9.txt';
const NFD = 'e\u0301.txt';

/** The name a row or card shows, matched whole: a shown form never hides in a longer one. */
const exactly = (shown) => new RegExp(`^\\s*${shown.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}(\\s·.*)?$`);

describe('names that differ only at their ends, by their Unicode form or by a byte', () => {
  it('stay apart in the drawer, the cards and the viewer, and each leads to its own file', async () => {
    await withMainScreen(browser, { permissions: { write: 'allow' } }, async ({ page, chat, kestrune }) => {
      const ws = kestrune.dirs.workspace;
      // The user's own files, which the twins must never stand for.
      await writeFile(path.join(ws, 'notes.txt'), 'без пробела');
      await writeFile(Buffer.concat([Buffer.from(`${ws}/a`), Buffer.from([0xff]), Buffer.from('.txt')]), 'байт FF');
      // Where a backslash read as a folder separator would lead instead.
      await mkdir(path.join(ws, 'a'));
      await writeFile(path.join(ws, 'a', 'xFF.txt'), 'не тот файл');

      chat.push(
        toolReply([
          { id: 'call_1', name: 'write', args: { path: '\\x20notes.txt', content: 'с пробелом впереди' } },
          { id: 'call_2', name: 'write', args: { path: 'twin.txt\\x20', content: 'с пробелом в конце' } },
          { id: 'call_3', name: 'write', args: { path: 'twin.txt', content: 'без пробела в конце' } },
          { id: 'call_4', name: 'write', args: { path: NFC, content: 'NFC' } },
          { id: 'call_5', name: 'write', args: { path: NFD, content: 'NFD' } },
        ]),
      );
      chat.push(textReply('Записал. Смотрите [байт](a\\xFF.txt) и [заметку](%20notes.txt).', { delay: 0 }));
      await send(page, 'Запиши близнецов');
      await waitForText(page, '.end > span', 'Готово · файлов на приёмке: 5');

      // The drawer: five rows, five different names, each as the program shows it.
      await page.setViewportSize({ width: 1200, height: 780 });
      await page.locator('.review-trigger').click();
      await page.locator('.review-item').nth(4).waitFor();
      const names = await page.locator('.review-item .review-file').allTextContents();
      assert.deepEqual(
        [...names].sort(),
        ['␣notes.txt', 'e\u0301.txtNFD', 'twin.txt', 'twin.txt␣', '\u00e9.txt'].sort(),
      );
      // The decomposed twin's tag says why it is there.
      const tag = page.locator('.review-item .review-file .name-nfd');
      assert.equal(await tag.count(), 1);
      assert.match(await tag.getAttribute('title'), /разложенной форме/);
      await screenshots(page, 'review-twins');

      // A waiting "twin.txt " previews as the text it is, and a new tab gets it as text.
      const row = (shown) => page.locator('.review-item').filter({ has: page.locator('.review-file', { hasText: exactly(shown) }) });
      await row('twin.txt␣').getByRole('button', { name: 'открыть' }).click();
      await waitForText(page, '.viewer .viewer-text', 'с пробелом в конце');
      assert.equal(await page.locator('.viewer .viewer-name').textContent(), 'twin.txt␣');
      const tab = await page.locator('.viewer-tab-link').getAttribute('href');
      const answer = await page.request.get(tab);
      assert.equal(answer.status(), 200);
      assert.equal(answer.headers()['content-type'], 'text/plain; charset=utf-8');
      assert.equal(await answer.text(), 'с пробелом в конце');
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'detached' });

      // " notes.txt" accepted beside the user's own "notes.txt".
      await row('␣notes.txt').getByRole('button', { name: 'Принять', exact: true }).click();
      await waitForText(page, '.end > span', 'Готово · файлов на приёмке: 4 · принято: 1');
      await page.keyboard.press('Escape');
      assert.equal(await readFile(path.join(ws, ' notes.txt'), 'utf8'), 'с пробелом впереди');
      assert.equal(await readFile(path.join(ws, 'notes.txt'), 'utf8'), 'без пробела');

      // Its card opens its own text, and its place names it, not its twin.
      const card = page.locator('.run-file').filter({ has: page.locator('.file-link', { hasText: exactly('␣notes.txt') }) });
      assert.match(await card.textContent(), / · принят$/);
      await card.locator('.file-link').click();
      await waitForText(page, '.viewer .viewer-text', 'с пробелом впереди');
      await page.getByRole('button', { name: 'Где лежит файл' }).click();
      const place = await page.getByRole('textbox', { name: 'Для файлового менеджера' }).inputValue();
      // The raw path for a file manager; for a terminal the path quoted, so that a shell keeps the space.
      assert.ok(place.endsWith('/work/ notes.txt'), place);
      const forShell = await page.getByRole('textbox', { name: 'Для терминала' }).inputValue();
      assert.ok(forShell.startsWith("'/") && forShell.endsWith("/work/ notes.txt'"), forShell);
      await page.getByRole('button', { name: 'Закрыть', exact: true }).click();
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'detached' });

      // The answer's links open the files the model named: the byte FF, and the leading space.
      await page.locator('.say a', { hasText: 'байт' }).click();
      await waitForText(page, '.viewer .viewer-text', 'байт FF');
      assert.equal(await page.locator('.viewer .viewer-name').textContent(), 'a\\xFF.txt');
      // A path that is not UTF-8 is given in a shell's form, and said so.
      await page.getByRole('button', { name: 'Где лежит файл' }).click();
      const quoted = await page.getByRole('textbox', { name: 'Для терминала' }).inputValue();
      assert.ok(quoted.startsWith("$'/") && quoted.endsWith("/a\\xFF.txt'"), quoted);
      await page.locator('.path-dialog-quoted').waitFor();
      await page.getByRole('button', { name: 'Закрыть', exact: true }).click();
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'detached' });
      await page.locator('.say a', { hasText: 'заметку' }).click();
      await waitForText(page, '.viewer .viewer-text', 'с пробелом впереди');
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'detached' });

      // The waiting "twin.txt " from its card too, and its twin "twin.txt" shows its own text.
      const twin = (shown) => page.locator('.run-file').filter({ has: page.locator('.file-link', { hasText: exactly(shown) }) });
      await twin('twin.txt␣').locator('.file-link').click();
      await waitForText(page, '.viewer .viewer-text', 'с пробелом в конце');
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'detached' });
      await twin('twin.txt').locator('.file-link').click();
      await waitForText(page, '.viewer .viewer-text', 'без пробела в конце');
      await page.keyboard.press('Escape');

      // The cards of the run: every name as the drawer shows it, none alike.
      const cards = await page.locator('.run-file .file-link, .run-file .file-name').allTextContents();
      const shown = cards.map((text) => text.replace(/ · .*$/, '').trim());
      assert.equal(new Set(shown).size, 5, shown.join(' | '));
    });
  });
});
