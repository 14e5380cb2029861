// Skill folders holding what the scan cannot take, in Debian's Chromium against the real program: a
// user who wrote or copied a skill learns from the skills pill and the skills set-up why it is
// missing, where it lies and what to do, and once it is put right a new look takes the word back.

import assert from 'node:assert/strict';
import { mkdir, rm, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchChromium, screenshots, waitForText, withMainScreen } from './support.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

const skill = (name, description) => `---\nname: ${name}\ndescription: ${description}\n---\n# ${name}\n`;

async function write(file, text) {
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, text);
}

describe('skills the scan passed over', () => {
  it('are said on the pill and in the set-up with their ways on, and go once mended', async () => {
    await withMainScreen(
      browser,
      (dirs) => ({ skills_dirs: [path.join(dirs.workspace, 'team-skills')] }),
      async ({ page, kestrune }) => {
        const status = (await kestrune.invoke('get_status')).value;
        const home = path.dirname(status.config.workspace);
        const team = path.join(status.config.workspace, 'team-skills');
        const claude = path.join(home, '.claude', 'skills');
        // A copy that kept its name, a file in another encoding, a link to a folder moved away, a
        // planted link in the workspace's hidden folder, and a skill the user's own one shadows.
        await write(path.join(team, 'report', 'SKILL.md'), skill('report', 'Квартальные отчёты'));
        await write(path.join(team, 'report-copy', 'SKILL.md'), skill('report', 'Копия'));
        await write(path.join(team, 'latin1', 'SKILL.md'), Buffer.from('---\nname: latin1\ndescription: caf\xe9\n---\n', 'latin1'));
        await symlink(path.join(home, 'old-skills', 'invoices'), path.join(claude, 'invoices')).catch(async () => {
          await mkdir(claude, { recursive: true });
          await symlink(path.join(home, 'old-skills', 'invoices'), path.join(claude, 'invoices'));
        });
        const own = path.join(status.config.workspace, '.kestrune', 'skills');
        await mkdir(own, { recursive: true });
        await symlink(path.join(team, 'report'), path.join(own, 'alias'));
        await write(path.join(claude, 'pdf', 'SKILL.md'), skill('pdf', 'Свой pdf'));
        await write(path.join(own, 'pdf', 'SKILL.md'), skill('pdf', 'Встроенный pdf'));

        // The program looks again (as the set-up's button asks it to) and the pill warns.
        const looked = await kestrune.invoke('skills_passed_over', { rescan: true });
        assert.equal(looked.value.faults, 4, JSON.stringify(looked));
        await page.waitForSelector('.ws button.skills-pill.warn');
        await page.locator('.ws button.skills-pill').click();
        await waitForText(
          page,
          '.setup-skill-faults',
          'В папках навыков 4 ошибки: что не так и как это исправить — на шаге навыков. Показать',
        );
        await page.locator('.setup-skill-faults button').click();
        await page.waitForSelector('.skills-passed-over .passed-over-list li');
        const reasons = await page.locator('.skills-passed-over .passed-over-list > li .passed-over-reason').allTextContents();
        assert.equal(reasons.length, 5, reasons.join('\n'));
        assert.ok(reasons.some((r) => r.includes('не в кодировке UTF-8')));
        assert.ok(reasons.some((r) => r.includes('ссылка, которая никуда не ведёт')));
        assert.ok(reasons.some((r) => r.startsWith(`Служебная папка .kestrune: «${path.join(own, 'alias')}»`)));
        assert.ok(reasons.some((r) => r.includes('в этой же папке навыков уже есть навык с таким именем')));
        await screenshots(page, 'skills-passed-over');
        // The quiet note, opened.
        await page.locator('.skills-passed-over details summary').click();
        await page.locator('.skills-passed-over details li').first().scrollIntoViewIfNeeded();
        await screenshots(page, 'skills-passed-over-note');

        // Mended by hand, then a new look from the set-up: those entries go.
        await rm(path.join(claude, 'invoices'));
        await write(path.join(team, 'latin1', 'SKILL.md'), skill('latin1', 'café'));
        await page.getByRole('button', { name: 'Проверить снова' }).click();
        await page.waitForFunction(
          () => document.querySelectorAll('.skills-passed-over .passed-over-list > li').length === 3,
        );
        // The planted link goes with the way out its text offers.
        await page.getByRole('button', { name: 'Убрать в корзину' }).click();
        await page.waitForFunction(
          () => document.querySelectorAll('.skills-passed-over .passed-over-list > li').length === 2,
        );
      },
    );
  });
});
