// Sessions sidebar benchmark: how long the page takes to show a workspace with thousands of
// sessions, and how long each keystroke of a search takes to filter them. It writes the session
// files as the program stores them (sessions/<id>.json, with <id>.pin markers for a few), starts
// the real program headless on that workspace, opens the page in Debian's Chromium and reports:
//   - the session_list command asked from outside the page, for comparison;
//   - from the navigation's start: when the page had the list's answer, and when the sidebar
//     showed it as a user sees it: the first rows drawn, the heading counting every session and
//     the list scrollable over all of them (its scroll height that of N rows); then the next frame;
//     the page's own share is measured from the answer;
//   - per search keystroke, typed one character at a time: the time from the input event until
//     the heading counts the matching sessions and the rows in view are the first matches, laid
//     out ("drawn"), and until the next frame has been produced ("frame"), for every keystroke;
//   - whether the list is right: rows in the order Node expects and not overlapping, scrolled to
//     the middle and to the end, where the oldest session shows.
// It ends with the targets and whether they were met; a wrong list makes it exit with status 1.
//
//   cmake --build --preset default && node bench/sidebar.mjs [5000] [--shots]
//
// --shots saves the sidebar scrolled to the middle of the list, light and dark, at 1200x780 and
// 900x580, as web/test-results/sidebar-middle-*.png.
// With --page=DIR the page's own files (/, /index.html, /assets/...) come from DIR, a page built
// with `npx vite build --outDir DIR` in web/, while the commands and events still go to the
// program: a changed page can be measured without rebuilding the program.

import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { launchChromium, screenshots, startKestrune } from '../web/tests/browser/support.mjs';
import { median, offlineConfig } from './support.mjs';

const args = process.argv.slice(2);
const pageDir = args.find((a) => a.startsWith('--page='))?.slice('--page='.length);
const shots = args.includes('--shots');
const count = Number(args.find((a) => !a.startsWith('--')) ?? 5000);
if (!Number.isInteger(count) || count <= 0) {
  throw new Error('usage: node bench/sidebar.mjs [sessions] [--shots] [--page=DIR]');
}

// The targets: the list shown within this long of its answer; every keystroke filtered within this.
const SHOW_TARGET_MS = 300;
const KEY_TARGET_MS = 50;
// A row is this high at least and at most: a scroll height outside N times these is not N rows.
const ROW_MIN = 30;
const ROW_MAX = 120;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

/** Serves the page's own files from `dir`; everything else goes to the program. */
async function servePageFrom(context, origin, dir) {
  await context.route(
    (url) => url.origin === new URL(origin).origin && (url.pathname === '/' || url.pathname === '/index.html' || url.pathname.startsWith('/assets/')),
    async (route) => {
      const name = new URL(route.request().url()).pathname;
      const file = path.join(dir, name === '/' ? 'index.html' : name);
      try {
        const body = await readFile(file);
        await route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' });
      } catch {
        await route.fulfill({ status: 404, body: '' });
      }
    },
  );
}

// What is typed, one character at a time: a title narrowing to a few sessions, then a folder.
const QUERIES = ['Отчёт по региону 12', 'clients/beta'];

const PROJECTS = [
  { id: 'alpha', name: 'alpha' },
  { id: 'beta', name: 'beta' },
  { id: 'gamma', name: 'gamma' },
];
const SUBJECTS = ['Отчёт', 'Анализ продаж', 'Договор', 'Сверка счетов', 'План закупок', 'Бюджет', 'Выгрузка из CRM'];

const pad = (n, width = 2) => String(n).padStart(width, '0');

/** A session id as the program makes them: the local time, "%Y%m%d-%H%M%S-%3f". */
function sessionId(date) {
  return (
    `${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}-` +
    `${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}-${pad(date.getMilliseconds(), 3)}`
  );
}

/** The sessions, newest first; the newest belongs to the workspace itself so it opens at start. */
function makeSessions(n, projectPaths) {
  const newest = Date.now() - 60_000;
  const out = [];
  for (let i = 0; i < n; i++) {
    const updated = newest - i * 7 * 60_000 - (i % 1000);
    const project = i % 4 === 0 ? null : PROJECTS[i % 3].id;
    out.push({
      id: sessionId(new Date(updated)),
      title: `${SUBJECTS[i % SUBJECTS.length]} по региону ${i}: ${i % 2 ? 'Москва' : 'Казань'}, квартал ${1 + (i % 4)}`,
      updated,
      project,
      path: project === null ? '' : projectPaths.get(project),
      pinned: i % 997 === 5,
    });
  }
  return out;
}

function writeWorkspace(workspace, sessions) {
  const folder = path.join(workspace, '.kestrune', 'sessions');
  mkdirSync(folder, { recursive: true });
  for (const s of sessions) {
    const file = path.join(folder, `${s.id}.json`);
    const body = { id: s.id, title: s.title, project: s.project, messages: [], checkpoint: null };
    writeFileSync(file, `${JSON.stringify(body, null, 2)}\n`);
    // The list's time is the file's modification time.
    const seconds = s.updated / 1000;
    utimesSync(file, seconds, seconds);
    if (s.pinned) writeFileSync(path.join(folder, `${s.id}.pin`), '');
  }
}

/**
 * The titles the sidebar shows for a search text, in its order: the sessions whose title or
 * project folder's path contains the key (all of them for no key, as none is archived and no
 * project is active), pinned first, each group newest first.
 */
function expectedTitles(sessions, text) {
  const key = text.trim().toLocaleLowerCase('ru');
  const shown = sessions.filter(
    (s) => key === '' || s.title.toLocaleLowerCase('ru').includes(key) || s.path.toLocaleLowerCase('ru').includes(key),
  );
  return [...shown.filter((s) => s.pinned), ...shown.filter((s) => !s.pinned)].map((s) => s.title);
}

let sessions = [];
const kestrune = await startKestrune({
  config: (dirs) => {
    const projectPaths = new Map();
    const folders = PROJECTS.map(({ id, name }) => {
      const folder = path.join(dirs.home, 'clients', name);
      mkdirSync(folder, { recursive: true });
      projectPaths.set(id, folder);
      return { id, path: folder };
    });
    sessions = makeSessions(count, projectPaths);
    writeWorkspace(dirs.workspace, sessions);
    return offlineConfig(dirs.workspace, { project_folders: folders, active_project: null });
  },
});

const browser = await launchChromium();
const problems = [];
try {
  const direct = performance.now();
  const { value: listed } = await kestrune.invoke('session_list');
  const commandMs = performance.now() - direct;
  if (!Array.isArray(listed) || listed.length !== count) {
    throw new Error(`session_list gave ${listed?.length} sessions, expected ${count}`);
  }
  const allTitles = expectedTitles(sessions, '');

  const context = await browser.newContext({ viewport: { width: 1200, height: 780 } });
  if (pageDir) await servePageFrom(context, kestrune.origin, path.resolve(pageDir));
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error(`page exception: ${err.message}`));
  await page.addInitScript(
    ({ expected, rowMin, rowMax }) => {
      // What the sidebar shows: the heading's count and the drawn rows, placed in the list's content.
      window.__sidebar = () => {
        const list = document.querySelector('#session-sidebar [role="list"]');
        const heading = document.querySelector('#session-sidebar .session-heading');
        if (!list || !heading) return null;
        const box = list.getBoundingClientRect();
        // A row's place in the list: its aria-posinset, or for a list that draws every row, its own.
        const rows = [...list.querySelectorAll('.session-row')].map((row, i) => {
          const r = row.getBoundingClientRect();
          return {
            title: row.querySelector('.session-title')?.textContent ?? null,
            pos: Number(row.getAttribute('aria-posinset')) || i + 1,
            top: r.top - box.top + list.scrollTop,
            bottom: r.bottom - box.top + list.scrollTop,
          };
        });
        const { scrollTop, clientHeight, scrollHeight } = list;
        const inView = rows.filter((r) => r.bottom > scrollTop && r.top < scrollTop + clientHeight);
        return { count: Number(heading.lastElementChild.textContent), rows, inView, scrollTop, clientHeight, scrollHeight };
      };
      // Whether the heading counts `expected` sessions and the rows in view are the first of
      // `first`, filling the view from the list's start down to its bottom or to the last match.
      window.__drawn = (expected, first) => {
        const s = window.__sidebar();
        if (s === null || s.count !== expected) return false;
        if (expected === 0) return s.rows.length === 0;
        const view = s.inView;
        if (view.length === 0 || view.some((r) => r.pos > first.length || r.title !== first[r.pos - 1])) return false;
        const last = view[view.length - 1];
        return view[0].pos === 1 && (last.pos === expected || last.bottom >= s.scrollTop + s.clientHeight);
      };
      // Notes when the sidebar first shows the whole list: rows drawn, every session counted, and
      // a scroll height that N rows can have. Measured from the navigation's start.
      const rows = document.getElementsByClassName('session-row');
      const check = () => {
        if (window.__shownAt !== undefined || rows.length === 0) return;
        const list = document.querySelector('#session-sidebar [role="list"]');
        const heading = document.querySelector('#session-sidebar .session-heading');
        if (Number(heading?.lastElementChild?.textContent) !== expected) return;
        const height = list.scrollHeight;
        if (height < expected * rowMin || height > expected * rowMax) return;
        window.__shownAt = performance.now();
        window.__shown = { rows: rows.length, scrollHeight: height };
        requestAnimationFrame(() => setTimeout(() => (window.__frameAt = performance.now()), 0));
      };
      new MutationObserver(check).observe(document, { childList: true, subtree: true, characterData: true });
    },
    { expected: count, rowMin: ROW_MIN, rowMax: ROW_MAX },
  );
  let listTiming = null;
  page.on('requestfinished', (request) => {
    if (new URL(request.url()).pathname === '/ipc/session_list' && listTiming === null) listTiming = request.timing();
  });
  await page.goto(kestrune.url);
  try {
    await page.waitForFunction(() => window.__frameAt !== undefined, null, { timeout: 60000 });
  } catch {
    const seen = await page.evaluate(() => window.__sidebar());
    throw new Error(
      `the sidebar never showed ${count} sessions (heading ${seen?.count}, ${seen?.rows.length} rows drawn, ` +
        `scroll height ${seen?.scrollHeight}); is the sessions sidebar wired into the main screen?`,
    );
  }
  const shown = await page.evaluate(() => ({
    at: window.__shownAt,
    frame: window.__frameAt,
    ...window.__shown,
    origin: performance.timeOrigin,
  }));
  const listMs = listTiming ? listTiming.startTime + listTiming.responseEnd - shown.origin : Number.NaN;

  // The checks below are part of the measuring, not of the page: compiled before the first key.
  await page.evaluate(
    (first) => {
      for (let i = 0; i < 20; i++) window.__drawn(first.length, first);
    },
    allTitles.slice(0, 80),
  );

  // Each keystroke: set the field's value as typing would and send the input event, then wait
  // (without waiting for a frame) until the heading counts the matches and the rows in view are
  // the first matches, laid out, filling the view; then until the next frame.
  const keystrokes = [];
  for (const query of QUERIES) {
    const steps = [...query].map((_, i, chars) => chars.slice(0, i + 1).join(''));
    steps.push('');
    for (const text of steps) {
      const titles = expectedTitles(sessions, text);
      const result = await page.evaluate(
        async ({ text, expected, first }) => {
          const input = document.querySelector('.session-search');
          const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          const macrotask = () =>
            new Promise((resolve) => {
              const channel = new MessageChannel();
              channel.port1.onmessage = resolve;
              channel.port2.postMessage(null);
            });
          // Let the previous keystroke's frame pass first.
          await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
          const start = performance.now();
          setValue.call(input, text);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          while (!window.__drawn(expected, first)) {
            if (performance.now() - start > 10000) {
              const s = window.__sidebar();
              return { error: `heading ${s?.count}, first rows in view ${JSON.stringify(s?.inView.slice(0, 3))}` };
            }
            await macrotask();
          }
          const settled = performance.now() - start;
          await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
          return { settled, frame: performance.now() - start };
        },
        { text, expected: titles.length, first: titles.slice(0, 80) },
      );
      if (result.error) {
        problems.push(`search ${JSON.stringify(text)}: expected ${titles.length} sessions, saw ${result.error}`);
        continue;
      }
      keystrokes.push({ text, rows: titles.length, ...result });
    }
  }

  /** Scrolls the list (`to` from 0 at the top to 1 at the end) and waits until it stands still. */
  const scrollTo = (to) =>
    page.evaluate(async (to) => {
      const list = document.querySelector('#session-sidebar [role="list"]');
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const place = () => {
        list.scrollTop = to >= 1 ? list.scrollHeight : Math.round((list.scrollHeight - list.clientHeight) * to);
      };
      place();
      let last = '';
      for (let i = 0; i < 100; i++) {
        await frame();
        const s = window.__sidebar();
        const now = JSON.stringify([s.scrollTop, s.scrollHeight, s.rows.map((r) => [r.pos, r.top])]);
        // At the end, keep going down while measured rows change the list's height.
        if (to >= 1 && s.scrollTop + s.clientHeight < s.scrollHeight - 1) place();
        else if (now === last) return s;
        last = now;
      }
      return window.__sidebar();
    }, to);

  /** What is wrong with the rows in view: their titles, order, gaps and overlaps. */
  const viewProblems = (s, where) => {
    const out = [];
    if (s.count !== count) out.push(`${where}: the heading counts ${s.count}, expected ${count}`);
    const view = s.inView;
    if (view.length === 0) out.push(`${where}: no row in view`);
    view.forEach((r, k) => {
      if (r.title !== allTitles[r.pos - 1]) out.push(`${where}: row ${r.pos} reads ${JSON.stringify(r.title)}`);
      const next = view[k + 1];
      if (next && next.pos !== r.pos + 1) out.push(`${where}: row ${next.pos} follows row ${r.pos}`);
      if (next && (next.top < r.bottom - 0.5 || next.top > r.bottom + 4)) {
        out.push(`${where}: rows ${r.pos} and ${next.pos} ${next.top < r.bottom ? 'overlap' : 'leave a gap'}`);
      }
    });
    return out;
  };

  const middle = await scrollTo(0.5);
  const searchProblems = problems.length;
  problems.push(...viewProblems(middle, 'in the middle'));
  if (shots) await screenshots(page, 'sidebar-middle');
  const end = await scrollTo(1);
  problems.push(...viewProblems(end, 'at the end'));
  const lastRow = end.inView[end.inView.length - 1];
  const oldestShown =
    lastRow !== undefined &&
    lastRow.pos === count &&
    lastRow.title === allTitles[count - 1] &&
    lastRow.bottom <= end.scrollTop + end.clientHeight + 1;
  if (!oldestShown) {
    problems.push(`at the end: the oldest session ${JSON.stringify(allTitles[count - 1])} is not in view`);
  }
  const scrollProblems = problems.length - searchProblems;
  await context.close();

  const f = (ms) => ms.toFixed(0).padStart(6);
  const pageMs = shown.frame - listMs;
  console.log(`sessions: ${count}${pageDir ? ` (page from ${pageDir})` : ''}`);
  console.log(`session_list from outside the page: ${commandMs.toFixed(0)} ms`);
  console.log(`from navigation start (ms): list answered ${f(listMs)}`);
  console.log(`  sidebar shows all ${count}   ${f(shown.at)}   (${f(shown.at - listMs)} after the answer)`);
  console.log(`  next frame                 ${f(shown.frame)}   (${f(pageMs)} after the answer)`);
  console.log(
    `  ${shown.rows} rows drawn; scroll height ${shown.scrollHeight} px at first,` +
      ` ${end.scrollHeight} px once scrolled to the end`,
  );
  console.log('\nkeystroke                        rows    drawn (ms)   frame (ms)');
  for (const k of keystrokes) {
    const label = k.text === '' ? '(cleared)' : JSON.stringify(k.text);
    console.log(`${label.padEnd(30)} ${String(k.rows).padStart(6)}   ${f(k.settled)}        ${f(k.frame)}`);
  }
  const drawnTimes = keystrokes.map((k) => k.settled);
  const frames = keystrokes.map((k) => k.frame);
  // A keystroke whose rows never showed counts as missing the target.
  const worst = searchProblems === 0 ? Math.max(...frames) : Number.POSITIVE_INFINITY;
  const ms = (values, pick) => `${pick(values).toFixed(1)} ms`;
  console.log(
    `\nper keystroke (${keystrokes.length}, clearing included): drawn median ${ms(drawnTimes, median)},` +
      ` max ${ms(drawnTimes, (v) => Math.max(...v))}; frame median ${ms(frames, median)}, max ${ms(frames, (v) => Math.max(...v))}`,
  );
  console.log(
    `searches: ${searchProblems === 0 ? 'every heading count as expected' : `${searchProblems} WRONG`};` +
      ` scrolled to the middle and to the end: ${scrollProblems === 0 ? 'rows in order' : 'WRONG'},` +
      ` the oldest session ${oldestShown ? 'shows' : 'DOES NOT SHOW'} last`,
  );
  const met = (ok) => (ok ? 'met' : 'NOT MET');
  console.log('\ntargets:');
  console.log(
    `  sidebar shown within ${SHOW_TARGET_MS} ms of the list answer (next frame): ${pageMs.toFixed(0)} ms,` +
      ` ${met(pageMs < SHOW_TARGET_MS)}`,
  );
  console.log(
    `  every keystroke drawn within ${KEY_TARGET_MS} ms (next frame): worst ${worst.toFixed(0)} ms,` +
      ` ${met(worst < KEY_TARGET_MS)}`,
  );
  console.log(`  heading counts and rows as expected: ${met(problems.length === 0)}`);
  for (const problem of problems) console.log(`    ${problem}`);
  if (problems.length > 0) process.exitCode = 1;
} finally {
  await browser.close();
  await kestrune.stop();
}
