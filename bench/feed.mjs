// Feed benchmark: how long the page takes to show a long session and how much JavaScript heap
// it keeps. For each size it starts the real program headless with a session whose event log
// holds that many events (runs of tool cards and long Markdown answers), opens the page in
// Debian's Chromium (driven over its DevTools pipe without a test driver, whose network log would
// decode every answer a second time on the page's thread) and reports the time from navigation
// until the newest message is on screen, and the page's JS heap after a garbage collection. Then
// it opens the same page in a WebKitGTK view of the window's size and settings on a virtual
// display (bench_bare_webview --as-window, the engine of the program's window) and reports the
// same time there.
//
//   cmake --build build && node bench/feed.mjs [--rounds=3] [1000 10000 50000]
//
// Every figure is the median of the rounds (each round opens the page afresh in both).

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKestrune } from '../web/tests/browser/support.mjs';
import { median, offlineConfig, startChromium, startDisplay, stopChild } from './support.mjs';

const build = process.env.KESTRUNE_BUILD ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'build');
const webkitView = path.join(build, 'bench_bare_webview');

const args = process.argv.slice(2);
const roundCount = Number(args.find((a) => a.startsWith('--rounds='))?.slice(9) ?? 3);
const sizes = args.map(Number).filter((n) => Number.isInteger(n) && n > 0);
if (sizes.length === 0) sizes.push(1000, 10000, 50000);

const answer = (turn, step) => `## Итоги шага ${step} (задача ${turn})

Посмотрел **sales_${turn}.csv**: ${1000 + turn} строк, ${12 + (step % 5)} столбцов. Ниже то, что важно для отчёта.

| Регион | Выручка, ₽ | Доля |
|---|---:|---:|
| Север | ${(turn * 1234) % 99991} | 21% |
| Юг | ${(turn * 4321) % 99991} | 34% |
| Центр | ${(turn * 2468) % 99991} | 45% |

- Пропуски в столбце \`date\`: ${turn % 17} строк, их я отбросил.
- Выбросы выше трёх сигм: ${turn % 5}; они оставлены, но отмечены в отчёте.
- Сумма по регионам сходится с итогом файла.

\`\`\`python
df = pd.read_csv("sales_${turn}.csv")
df.groupby("region")["revenue"].sum().sort_values()
\`\`\`

Дальше построю график и запишу report_${turn}.md с выводами; если нужна разбивка по месяцам — скажите.`;

/** The events of one run in the order the program logs them. */
function runEvents(session, turn, next) {
  const out = [];
  const ev = (kind, payload) => out.push({ kind, ts: 1790000000000 + out.length, session, event_id: next(), ...payload });
  ev('user', { text: `Задача №${turn}: сгруппируй продажи по регионам`, attachments: [] });
  ev('run_start', { model: 'fake-model', provider: 'openai', tools: ['list', 'read', 'write'], python: '', mode: 'agent' });
  for (let step = 1; step <= 3; step++) {
    ev('step_start', { step, context_window: 32768, estimated_input: 4000 + step * 300, compaction_threshold: 28672 });
    ev('assistant', {
      step,
      text: `Смотрю файл sales_${turn}.csv, шаг ${step}.`,
      reasoning: '',
      tool_calls: 1,
      finish: 'tool_calls',
      ms: 120,
      usage: { prompt_tokens: 4000, completion_tokens: 40, total_tokens: 4040 },
    });
    const id = `call-${turn}-${step}`;
    const args = { path: `data/sales_${turn}.csv`, offset: step * 100 };
    ev('tool_call', { id, call_id: id, tool: 'read', args, why: '' });
    ev('tool_result', { id, call_id: id, ok: true, ms: 3, output: `region,revenue\n${'Север,1200\nЮг,900\n'.repeat(20)}` });
  }
  ev('step_start', { step: 4, context_window: 32768, estimated_input: 5200, compaction_threshold: 28672 });
  ev('assistant', {
    step: 4,
    text: answer(turn, 4),
    reasoning: '',
    tool_calls: 0,
    finish: 'stop',
    ms: 900,
    usage: { prompt_tokens: 5200, completion_tokens: 400, total_tokens: 5600 },
  });
  ev('run_end', { reason: 'done', review: [], files: [], auto_accepted: [], auto_accept_error: '' });
  return out;
}

/** Whole runs until at least `count` events, cut to `count`; the last user text marks the end. */
function buildLog(session, count) {
  let seq = 0;
  const next = () => `bench-1:${++seq}`;
  const events = [];
  let turn = 0;
  while (events.length < count) events.push(...runEvents(session, ++turn, next));
  const log = events.slice(0, count);
  const lastUser = log.findLast((e) => e.kind === 'user');
  return { lines: `${log.map((e) => JSON.stringify(e)).join('\n')}\n`, newest: lastUser.text };
}

/** Opens the page in a fresh Chromium context; when the log was answered and the newest shown. */
async function inChromium(browser, url, newest) {
  // Notes the moment the newest message first appears, measured from the navigation's start.
  const page = await browser.open(
    url,
    `window.__newestShown = new Promise((resolve) => {
      const newest = ${JSON.stringify(newest)};
      const check = () => {
        const bubbles = document.querySelectorAll('.msg.user .bubble');
        const last = bubbles[bubbles.length - 1];
        if (last && last.textContent === newest) {
          resolve(performance.now());
          observer.disconnect();
        }
      };
      const observer = new MutationObserver(check);
      observer.observe(document, { childList: true, subtree: true, characterData: true });
    })`,
  );
  try {
    // The first evaluations may still meet the blank page the target began with.
    let shownMs;
    for (let tries = 0; shownMs === undefined; tries++) {
      if (tries === 1200) throw new Error('the newest message was not shown in 120 s');
      shownMs = await page.evaluate('window.__newestShown').catch(() => undefined);
      if (typeof shownMs !== 'number') {
        shownMs = undefined;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    // When the stored log's answer was complete, on the same clock as shownMs.
    const logMs = await page.evaluate(
      `performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === '/ipc/session_log')?.responseEnd ?? NaN`,
    );
    // The heap the page keeps once the whole log is in: a long log's newest runs are drawn before
    // the rest is read, a slice per task, so this waits until the page's thread has a long idle spell.
    await page.evaluate(`new Promise((resolve) => {
      const wait = () => requestIdleCallback((idle) => (idle.timeRemaining() >= 45 ? resolve() : wait()));
      wait();
    })`);
    await page.call('HeapProfiler.collectGarbage');
    const { usedSize } = await page.call('Runtime.getHeapUsage');
    const nodes = await page.evaluate(`document.getElementsByTagName('*').length`);
    return { shownMs, logMs, pageMs: shownMs - logMs, heapMiB: usedSize / 1048576, nodes };
  } finally {
    await page.close();
  }
}

/** Opens the page in the WebKitGTK view; the time from its navigation until `newest` was shown. */
async function inWebKit(url, newest) {
  const child = spawn(webkitView, ['--as-window', url, newest], { env: display.env, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  try {
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the WebKit view showed nothing in 120 s')), 120000);
      child.stdout.on('data', (d) => {
        out += d;
        const m = out.match(/^shown (\d+)$/m);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
      child.once('exit', () => reject(new Error('the WebKit view ended')));
    });
  } finally {
    await stopChild(child);
  }
}

async function measure(browser, count) {
  const kestrune = await startKestrune({
    config: (dirs) =>
      offlineConfig(dirs.workspace),
  });
  try {
    const { value: status } = await kestrune.invoke('get_status');
    const session = status.session;
    const { lines, newest } = buildLog(session, count);
    const folder = path.join(kestrune.dirs.workspace, '.kestrune', 'sessions');
    await mkdir(folder, { recursive: true });
    await writeFile(path.join(folder, `${session}.jsonl`), lines);

    // The command alone, from outside the page, for comparison with what the page waits.
    const direct = performance.now();
    const { value: stored } = await kestrune.invoke('session_log', { id: session });
    const commandMs = performance.now() - direct;
    // The log is cut inside a run, which the answer shows ended: one event more than the file holds.
    if (!Array.isArray(stored) || stored.length !== count + 1) throw new Error(`session_log gave ${stored?.length} events`);

    // Each round opens the page afresh in Chromium, then in the WebKit view; medians are shown.
    const rounds = [];
    for (let i = 0; i < roundCount; i++) {
      rounds.push({ ...(await inChromium(browser, kestrune.url, newest)), windowMs: display ? await inWebKit(kestrune.url, newest) : NaN });
    }
    const mid = (key) => median(rounds.map((r) => r[key]));
    return {
      events: count,
      logMiB: Buffer.byteLength(lines) / 1048576,
      shownMs: mid('shownMs'),
      windowMs: mid('windowMs'),
      logMs: mid('logMs'),
      pageMs: mid('pageMs'),
      commandMs,
      heapMiB: mid('heapMiB'),
      nodes: mid('nodes'),
    };
  } finally {
    await kestrune.stop();
  }
}

// The WebKit column needs the view (built with the benchmarks) and Xvfb.
const display = existsSync(webkitView) ? await startDisplay().catch(() => null) : null;
const browser = await startChromium();
try {
  // command: session_log asked from outside the page; log answered: when the page had the stored
  // log (from navigation start); newest shown: when the newest message was on screen; page: the
  // difference of the two, the page's own share.
  // window: the newest message on screen in the WebKitGTK view, from its navigation's start.
  console.log('events   log MiB   command (ms)   log answered (ms)   newest shown (ms)   page (ms)   JS heap (MiB)   DOM nodes   window (ms)');
  for (const count of sizes) {
    const r = await measure(browser, count);
    console.log(
      `${String(r.events).padStart(6)}   ${r.logMiB.toFixed(1).padStart(7)}   ${r.commandMs.toFixed(0).padStart(12)}   ${r.logMs.toFixed(0).padStart(17)}   ${r.shownMs.toFixed(0).padStart(17)}   ${r.pageMs.toFixed(0).padStart(9)}   ${r.heapMiB.toFixed(1).padStart(13)}   ${String(r.nodes).padStart(9)}   ${r.windowMs.toFixed(0).padStart(11)}`,
    );
  }
} finally {
  await browser.close();
  display?.stop();
}
