// Helpers of the browser suite: the real program started headless in a throw-away home, and
// Debian's Chromium driven through playwright-core.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeChat } from './fakeChat.mjs';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const binary = process.env.KESTRUNE_BINARY || path.resolve(webDir, '../build/kestrune');
export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

// Without the background-networking switches Chromium keeps reaching for Google's hosts, which
// this machine's closed network refuses. Playwright adds --headless and a fresh profile itself.
const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const START_LINE = /^Kestrune: (http:\/\/127\.0\.0\.1:\d+\/)#token=([0-9a-f]+)$/m;

/**
 * The longest a test waits for a state that is to come (the start line, a drawn text): on a starved
 * machine (every core busy, thousands of processes) it comes late but comes, so a wait ends as soon
 * as the state is there and only a failing test waits this long.
 */
export const PATIENCE_MS = 60000;

/**
 * The page keeps the status snapshot with the highest `seq`, and the program numbers its own from 1
 * in the order it builds them, at moments of its own (the start-up work settling, an answer to the
 * page). A snapshot a test emits is numbered from here, far above any the program reaches, in the
 * order the test emits them: none of the program's replaces it, and the test's next one does.
 */
const TEST_STATUS_SEQ = 2 ** 40;

/**
 * Settles as `promise` does, or fails after `timeout` with what was awaited (`what`, such as "the
 * program to end"): a state that never comes fails the test with its reason instead of holding the
 * run until the CI's own limit ends it.
 */
export async function within(promise, what, timeout = PATIENCE_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited ${timeout / 1000} s for ${what}, in vain`)), timeout);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * A hold of a fake server's answer: `arrived` settles when the request came (failing after
 * PATIENCE_MS, naming `what` was asked for), `released` when the test lets the answer go.
 */
export function makeHold(what) {
  let resolveArrived;
  let letGo;
  const came = new Promise((r) => (resolveArrived = r));
  const released = new Promise((r) => (letGo = r));
  return {
    get arrived() {
      return within(came, `the program to ask for ${what}`);
    },
    resolveArrived,
    released,
    release: () => letGo(),
  };
}
let testStatuses = 0;

/** A configuration as the program stores it, complete unless overridden. */
export function configWith(overrides = {}) {
  return {
    workspace: null,
    project_folders: [],
    active_project: null,
    onboarding_complete: false,
    profile: { name: '', domain: '', about: '' },
    enabled_skills: [],
    active: 'ulvo',
    providers: {
      ulvo: { base_url: 'https://api.kestrune.ru/v1', api_key: '', model: 'qwen3.8-flash-next-ru', context_windows: {} },
      openai: { base_url: '', api_key: '', model: '', context_windows: {} },
      ollama: { base_url: 'http://localhost:11434/v1', api_key: '', model: '', context_windows: {} },
    },
    permissions: {},
    max_steps: 100,
    memory_dir: '',
    mode: 'agent',
    skills_dirs: [],
    python_path: '',
    ulvo_media: false,
    theme: 'system',
    ...overrides,
  };
}

/** An address on the loopback where nothing listens: a port the system handed out and took back. */
export async function deadAddress() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

/**
 * Starts `kestrune --headless --test-hooks` with its own HOME, XDG folders and TMPDIR. `config`
 * (a function of the folders, so paths can point inside them) is written as config.json first;
 * without it the program starts as on a first run. The folder `workspace` exists before the
 * start, as a chosen workspace would. `root` (the `root` of an earlier run stopped with
 * `{ keep: true }`) starts the program again on that run's folders, as a restart would. The
 * platform, the skill store and the update feed point at a dead loopback address unless `env`
 * names them (KESTRUNE_PLATFORM_URL, KESTRUNE_STORE_URL, KESTRUNE_UPDATE_URL), so a test never
 * reaches the real services.
 */
export async function startKestrune({ config, root: reuse, env = {} } = {}) {
  if (!existsSync(binary)) {
    throw new Error(`no program at ${binary}: build it first, or point KESTRUNE_BINARY at it`);
  }
  const root = reuse ?? (await mkdtemp(path.join(os.tmpdir(), 'kestrune-page-')));
  const dirs = {
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    tmp: path.join(root, 'tmp'),
    workspace: path.join(root, 'home', 'work'),
    // Empty: no Python archive beside the program, so nothing is unpacked during a test.
    resources: path.join(root, 'resources'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true });
  if (config) {
    const folder = path.join(dirs.config, 'ru.kestrune.desktop');
    await mkdir(folder, { recursive: true, mode: 0o700 });
    await writeFile(path.join(folder, 'config.json'), JSON.stringify(config(dirs), null, 2), { mode: 0o600 });
  }

  const dead = await deadAddress();
  const child = spawn(binary, ['--headless', '--test-hooks'], {
    env: {
      ...process.env,
      KESTRUNE_PLATFORM_URL: `${dead}/v1`,
      KESTRUNE_STORE_URL: `${dead}/store/`,
      KESTRUNE_UPDATE_URL: `${dead}/latest.json`,
      // Never the user's own session bus and keyring: a signed-in token would be stored there.
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kestrune-no-bus',
      ...env,
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      TMPDIR: dirs.tmp,
      KESTRUNE_RESOURCE_DIR: dirs.resources,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  // A start on a starved machine takes seconds: the start line is awaited for as long as the program
  // lives (an end fails the start at once), within a cap.
  const [, origin, token] = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no start line within ${PATIENCE_MS / 1000} s; stdout: ${out}; stderr: ${stderr}`));
    }, PATIENCE_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(START_LINE);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`program ended before its start line (${code ?? signal}); stderr: ${stderr}`));
    });
  });

  async function post(route, body) {
    // An answer that never comes fails the call with its route, not the whole run.
    const signal = AbortSignal.timeout(PATIENCE_MS);
    let text;
    let res;
    try {
      res = await fetch(new URL(route, origin), {
        method: 'POST',
        headers: { 'X-Kestrune-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        signal,
      });
      text = await res.text();
    } catch (error) {
      if (signal.aborted) throw new Error(`no answer to ${route} within ${PATIENCE_MS / 1000} s`);
      throw error;
    }
    if (!res.ok) throw new Error(`${route}: HTTP ${res.status} ${text}`);
    return JSON.parse(text);
  }

  return {
    root,
    dirs,
    origin,
    token,
    url: `${origin}#token=${token}`,
    /** Settles with { code, signal } when the program has ended; fails when it has not within PATIENCE_MS. */
    get exited() {
      return within(exited, `the program to end (pid ${child.pid})`);
    },
    /** The command's envelope, as the page would get it. */
    invoke: (cmd, args = {}) => post(`/ipc/${encodeURIComponent(cmd)}`, args),
    /** Queues the answer of the next native folder or file dialog (`path` null: cancelled). */
    pick: (kind, pickedPath) => post('/__test/pick', { kind, path: pickedPath }),
    /** Makes the program's writes below `folder` fail as on a full disk; null ends it. */
    fillDisk: (folder) => post('/__test/full_disk', { folder }),
    /**
     * Emits a back-end event to every listening page. A status snapshot goes out numbered above any
     * of the program's own (see TEST_STATUS_SEQ), so that it is what the page shows.
     */
    emit: (event, payload) =>
      post('/__test/emit', {
        event,
        payload: event === 'status' ? { ...payload, seq: TEST_STATUS_SEQ + ++testStatuses } : payload,
      }),
    /** Ends the program; its folders are removed unless `keep` is set. */
    async stop({ keep = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      try {
        await within(exited, `the program to end after SIGTERM (pid ${child.pid})`);
      } catch (error) {
        // Not left running behind the suite: ended for good, and the test fails with the reason.
        child.kill('SIGKILL');
        await exited;
        throw error;
      }
      if (!keep) await rm(root, { recursive: true, force: true });
    },
  };
}

/**
 * Debian's Chromium. `scrollbars` draws the page's scroll bars as a window would; Playwright's
 * headless default hides them, and with them their corners and the text areas' resize grips.
 */
export function launchChromium({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: chromiumPath,
    args: chromiumFlags,
    // A start on a starved machine takes long; one that never comes fails after this.
    timeout: PATIENCE_MS,
    ...(scrollbars ? { ignoreDefaultArgs: ['--hide-scrollbars'] } : {}),
  });
}

/**
 * Opens the program's page in a new browser context. Collects what would point at a broken
 * page: console errors, uncaught exceptions and the paths the page requested.
 */
export async function openPage(browser, kestrune, { colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ colorScheme });
  // Every wait of the page's (a selector, a function, a click's target) may take long on a starved machine.
  context.setDefaultTimeout(PATIENCE_MS);
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on('console', (msg) => {
    // The browser's own icon request is refused like any unknown path without the token.
    if (msg.type() === 'error' && !msg.location().url.endsWith('/favicon.ico')) {
      problems.push(`console: ${msg.text()} (${msg.location().url})`);
    }
  });
  page.on('pageerror', (err) => problems.push(`exception: ${err.message}`));
  page.on('request', (req) => requests.push(new URL(req.url()).pathname));
  // The requests that are over, by path, in their order: answered whole, or failed (the page let go of
  // one it no longer needed).
  const finished = [];
  page.on('requestfinished', (req) => finished.push(new URL(req.url()).pathname));
  page.on('requestfailed', (req) => finished.push(new URL(req.url()).pathname));
  const eventStream = page.waitForResponse((res) => new URL(res.url()).pathname === '/events');
  const main = await page.goto(kestrune.url);
  // Once the stream's answer has begun, the back-end has registered the page as a listener.
  await eventStream;
  return { page, context, main, problems, requests, finished };
}

/**
 * Closes the page, stops the program keeping its home, starts a new one on the same home and opens a
 * fresh page on it: a restart as a user meets it, with nothing kept in the page.
 */
export async function restartWithFreshPage(browser, kestrune, opened, { env } = {}) {
  await opened.context.close();
  await kestrune.stop({ keep: true });
  const again = await startKestrune(env ? { root: kestrune.root, env } : { root: kestrune.root });
  return { kestrune: again, opened: await openPage(browser, again) };
}

/** Waits until the first element matching `selector` holds the value `want` (a field filled in later). */
export async function waitForField(page, selector, want, timeout = PATIENCE_MS) {
  await page.waitForFunction(([s, w]) => document.querySelector(s)?.value === w, [selector, want], { timeout });
}

/** Waits until `selector`'s text is `text`; on time-out, says what was there instead. */
export async function waitForText(page, selector, text, timeout = PATIENCE_MS) {
  try {
    await page.waitForFunction(
      ([s, t]) => document.querySelector(s)?.textContent === t,
      [selector, text],
      { timeout },
    );
  } catch {
    const seen = await page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
    throw new Error(`${selector}: expected ${JSON.stringify(text)}, saw ${JSON.stringify(seen)}`);
  }
}

/**
 * Waits until the program's own start-up work has reported (the Python check found the
 * interpreter, the skill seeding has loaded the skills) and the main screen shows what it
 * reported. Both send a status at no fixed moment: one arriving after a test emitted its own would
 * replace it. Gives the settled status.
 */
export async function waitForSettledStatus(page, kestrune, timeout = PATIENCE_MS) {
  const deadline = Date.now() + timeout;
  let status;
  for (;;) {
    ({ value: status } = await kestrune.invoke('get_status'));
    if (status.skills?.loaded === true && status.python?.path) break;
    if (Date.now() > deadline) {
      throw new Error(`the start-up work did not report: ${JSON.stringify({ skills: status.skills, python: status.python })}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const label = { system: 'системный', bundled: 'встроенный' }[status.python.source] ?? status.python.source;
  const want = { skills: `Скилы: ${status.skills.count}`, python: `${status.python.path} (${label})` };
  try {
    await page.waitForFunction(
      ({ skills, python }) =>
        document.querySelector('.ws button.skills-pill')?.textContent === skills &&
        [...document.querySelectorAll('.ws > header .pill')].some((p) => p.title === python),
      want,
      { timeout: Math.max(deadline - Date.now(), 5000) },
    );
  } catch {
    throw new Error(`the page does not show the settled status ${JSON.stringify(want)}`);
  }
  return status;
}

/** The page's theme as drawn: the attribute and the colour properties it resolves to. */
export function drawnTheme(page) {
  return page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    return {
      attribute: document.documentElement.getAttribute('data-theme'),
      bg: root.getPropertyValue('--bg').trim(),
      bad: root.getPropertyValue('--bad').trim(),
      scheme: root.colorScheme,
    };
  });
}

/**
 * Screenshots of what the page shows now, in both themes at the window's default and minimum
 * sizes, into web/test-results/ (not committed) for a person to look at.
 */
export async function screenshots(page, name) {
  const folder = path.join(webDir, 'test-results');
  await mkdir(folder, { recursive: true });
  const viewport = page.viewportSize();
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    for (const [width, height] of [
      [1200, 780],
      [900, 580],
    ]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: path.join(folder, `${name}-${colorScheme}-${width}.png`), animations: 'disabled' });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  if (viewport) await page.setViewportSize(viewport);
}

/**
 * A complete configuration for the main screen, its model served by the fake provider `chat`.
 * `overrides` is an object, or a function of the folders and the configuration before it.
 */
export function mainConfig(chat, overrides = {}) {
  return (dirs) => {
    const base = configWith();
    const config = configWith({
      workspace: dirs.workspace,
      onboarding_complete: true,
      active: 'openai',
      providers: {
        ...base.providers,
        openai: { base_url: chat.baseUrl, api_key: 'test-key', model: 'fake-model', context_windows: {} },
      },
    });
    return { ...config, ...(typeof overrides === 'function' ? overrides(dirs, config) : overrides) };
  };
}

/**
 * Runs `body` with a fake provider, a fresh program and one page of `browser` on its main screen;
 * afterwards the page must have logged no problem (`allow` lets named ones pass).
 */
export async function withMainScreen(browser, overrides, body, { allow = () => false } = {}) {
  const chat = await startFakeChat();
  const kestrune = await startKestrune({ config: mainConfig(chat, overrides) });
  let opened;
  try {
    opened = await openPage(browser, kestrune);
    await opened.page.waitForSelector('.composer textarea');
    await body({ chat, kestrune, ...opened });
    assert.deepEqual(
      opened.problems.filter((p) => !allow(p)),
      [],
    );
  } finally {
    await opened?.context.close();
    await kestrune.stop();
    await chat.close();
  }
}

/**
 * Clicks what `locator` finds if the page still shows it, for a screen that may leave by itself
 * (a fresh status finding the folder it waits for back in its place) just before the click, or
 * while it is under way: either way the screen goes, which is what the test waits for next. A
 * click on the locator itself would wait, for its whole time-out, for a new element that never
 * comes; a click on the element found fails at once once that element has left, and then nothing
 * was clicked. Gives whether the click landed.
 */
export async function clickIfShown(locator) {
  for (;;) {
    const [handle] = await locator.elementHandles();
    if (!handle) return false;
    try {
      await handle.click();
      return true;
    } catch (error) {
      // Still on the page: the click failed for a reason of its own.
      if (await handle.evaluate((el) => el.isConnected).catch(() => false)) throw error;
    } finally {
      await handle.dispose().catch(() => {});
    }
  }
}

/** Types `text` into the composer and sends it with Enter. */
export async function send(page, text) {
  await page.fill('.composer textarea', text);
  await page.keyboard.press('Enter');
}
