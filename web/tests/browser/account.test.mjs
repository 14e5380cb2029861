// The platform account box in Debian's Chromium against the real program: signing in through the
// browser (a recording stand-in of xdg-open), waiting for the site's confirmation from a fake
// platform, the account line, and signing out.

import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { PATIENCE_MS, configWith, launchChromium, openPage, screenshots, startKestrune } from './support.mjs';

/** The platform's sign-in, account and sign-out routes; the sign-in waits until `allow()`. */
async function startFakePlatform() {
  let allowed = false;
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? null, body });
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'POST' && req.url === '/v1/auth/token') {
        if (!allowed) return json(400, { error: 'authorization_pending' });
        return json(200, { access_token: 'page-token', user: { email: 'anna@example.ru' } });
      }
      if (req.method === 'GET' && req.url === '/v1/me') {
        return json(200, { user: { name: 'Анна', email: 'anna@example.ru', plan: 'Про', balance_rub: 1250.5 } });
      }
      if (req.method === 'POST' && req.url === '/v1/auth/logout') return json(200, {});
      json(404, { error: { message: 'not here' } });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    seen,
    allow: () => (allowed = true),
    close: () =>
      new Promise((resolve) => {
        // A connection the program keeps open would hold the close until it ends.
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

/**
 * An xdg-open that records its arguments instead of opening a browser; PATH with it first.
 * `opened()` waits until it has been run: the page may show the wait before the process is done.
 */
async function xdgOpenStub(folder) {
  const bin = path.join(folder, 'stub-bin');
  await mkdir(bin, { recursive: true });
  const log = path.join(folder, 'xdg-open.log');
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  return {
    path: `${bin}:${process.env.PATH}`,
    async opened() {
      const deadline = Date.now() + PATIENCE_MS;
      for (;;) {
        const text = await readFile(log, 'utf8').catch(() => '');
        // A whole line: the stub may be half-way through writing it.
        if (text.endsWith('\n')) return text.split('\n').filter(Boolean);
        if (Date.now() > deadline) throw new Error(`the browser stub was not run within ${PATIENCE_MS / 1000} s (its log: ${JSON.stringify(text)})`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
  };
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

describe('the platform account box', () => {
  it('signs in through the browser, shows the account and signs out', async () => {
    const platform = await startFakePlatform();
    const stubFolder = await mkdtemp(path.join(os.tmpdir(), 'kestrune-open-'));
    const stub = await xdgOpenStub(stubFolder);
    const kestrune = await startKestrune({
      config: (dirs) =>
        configWith({
          workspace: dirs.workspace,
          onboarding_complete: true,
          active: 'ulvo',
          providers: {
            ...configWith().providers,
            ulvo: { base_url: `${platform.url}/v1`, api_key: '', model: 'm', context_windows: {} },
          },
        }),
      env: { KESTRUNE_PLATFORM_URL: `${platform.url}/v1`, KESTRUNE_PLATFORM_SITE: platform.url, PATH: stub.path },
    });
    let opened;
    try {
      opened = await openPage(browser, kestrune);
      const { page } = opened;
      await page.waitForSelector('.composer textarea');
      await page.getByRole('button', { name: 'Настройки' }).click();
      const dialog = page.getByRole('dialog', { name: 'Настройки' });
      await dialog.waitFor();

      await dialog.getByRole('button', { name: 'Войти через kestrune.ru' }).click();
      await dialog.getByText('Ожидаем подтверждения…').waitFor();
      const [address] = await stub.opened();
      assert.ok(address.startsWith(`${platform.url}/app/authorize?client_id=ulvo-desktop&`), address);
      await screenshots(page, 'account-pending');

      // Confirmed on the site: the next poll (at most 3 s later) brings the token.
      platform.allow();
      await dialog.getByText('Вы вошли').waitFor();
      await dialog.getByText('anna@example.ru · тариф Про · баланс 1250.50 ₽').waitFor();
      const me = platform.seen.filter((r) => r.path === '/v1/me');
      assert.equal(me.at(-1).authorization, 'Bearer page-token');
      await screenshots(page, 'account-signed-in');

      await dialog.getByRole('button', { name: 'Выйти' }).click();
      await dialog.getByRole('button', { name: 'Войти через kestrune.ru' }).waitFor();
      const status = await kestrune.invoke('get_status');
      assert.equal(status.value.ulvo.logged_in, false);
      assert.equal(platform.seen.filter((r) => r.path === '/v1/auth/logout').at(-1).authorization, 'Bearer page-token');
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await kestrune.stop();
      await platform.close();
      await rm(stubFolder, { recursive: true, force: true });
    }
  });
});
