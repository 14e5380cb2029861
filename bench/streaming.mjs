// Streaming benchmark: what a long streamed answer costs the page's main thread. For each size it
// starts the real program headless with the fake chat provider, opens the page in Debian's
// Chromium, sends one task and lets the provider stream a Markdown answer (headings, paragraphs,
// tables, lists, code fences) of that many characters in 20-character deltas. While the answer
// streams (from its first character on screen until the run's end line shows) it records the
// browser's long tasks (over 50 ms) and prints the main thread's busy share of that time beside
// the share in long tasks, the longest task, and the busy time per delta (split into script and
// style plus layout, with the number of layouts per delta) beside the main thread's CPU time per
// delta, which a machine busy with other work inflates far less than the busy time. The targets, at the default of one
// delta every 5 ms (200 a second): under 1.5 ms of main-thread time per delta, and for the
// 50,000-character answer (2,500 deltas) under 10 % in long tasks and no task over 50 ms.
//
//   cmake --build build && node bench/streaming.mjs [2000 20000 50000] [--delay MS]

import { launchChromium, mainConfig, startKestrune } from '../web/tests/browser/support.mjs';
import { startFakeChat, textReply } from '../web/tests/browser/fakeChat.mjs';

const args = process.argv.slice(2);
const delayAt = args.indexOf('--delay');
const delay = delayAt >= 0 ? Number(args.splice(delayAt, 2)[1]) : 5;
const sizes = args.map(Number).filter((n) => Number.isInteger(n) && n > 0);
if (sizes.length === 0) sizes.push(2000, 20000, 50000);
const DELTA = 20;

/** A Markdown answer of exactly `length` characters, built from report-like sections. */
function answerText(length) {
  const sections = [];
  let total = 0;
  for (let i = 1; total < length; i++) {
    const section = `## Раздел ${i}: продажи по регионам

Посмотрел **sales_${i}.csv**: ${1000 + i} строк, ${12 + (i % 5)} столбцов. Ниже то, что важно для отчёта, и пара замечаний о качестве данных.

| Регион | Выручка, ₽ | Доля |
|---|---:|---:|
| Север | ${(i * 1234) % 99991} | 21% |
| Юг | ${(i * 4321) % 99991} | 34% |
| Центр | ${(i * 2468) % 99991} | 45% |

- Пропуски в столбце \`date\`: ${i % 17} строк, их я отбросил.
- Выбросы выше трёх сигм: ${i % 5}; они оставлены, но отмечены в отчёте.
- Сумма по регионам сходится с итогом файла.

\`\`\`python
df = pd.read_csv("sales_${i}.csv")

df.groupby("region")["revenue"].sum().sort_values()
\`\`\`

`;
    sections.push(section);
    total += section.length;
  }
  return sections.join('').slice(0, length);
}

async function measure(browser, length) {
  const chat = await startFakeChat();
  const kestrune = await startKestrune({ config: mainConfig(chat) });
  const text = answerText(length);
  chat.push(textReply(text, { size: DELTA, delay }));
  try {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: 'longtask', buffered: true });
    });
    const own = await context.newPage();
    const stream = own.waitForResponse((res) => new URL(res.url()).pathname === '/events');
    await own.goto(kestrune.url);
    await stream;
    await own.waitForSelector('.composer textarea');
    const cdp = await context.newCDPSession(own);
    await cdp.send('Performance.enable');
    const metricsNow = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
      return {
        task: get('TaskDuration'),
        script: get('ScriptDuration'),
        layout: get('LayoutDuration') + get('RecalcStyleDuration'),
        layouts: get('LayoutCount'),
        cpu: get('ThreadTime'),
      };
    };

    await own.fill('.composer textarea', 'Составь длинный отчёт');
    await own.keyboard.press('Enter');
    await own.waitForFunction(() => (document.querySelector('.step .say')?.textContent ?? '').length > 0, null, {
      polling: 100,
      timeout: 60000,
    });
    const startMs = await own.evaluate(() => performance.now());
    const before = await metricsNow();
    // Looked for four times a second: a wait that looks every frame would add its own work to
    // what is measured.
    await own.waitForFunction(() => document.querySelector('.end') !== null, null, { polling: 250, timeout: 600000 });
    const endMs = await own.evaluate(() => performance.now());
    const after = await metricsNow();
    const tasks = await own.evaluate(([from, to]) => window.__longTasks.filter((t) => t.start >= from && t.start < to), [
      startMs,
      endMs,
    ]);
    const shown = await own.evaluate(() => document.querySelector('.step .say')?.textContent?.length ?? 0);
    await context.close();
    const inLong = tasks.reduce((sum, t) => sum + t.duration, 0);
    const deltas = Math.ceil([...text].length / DELTA);
    return {
      chars: length,
      deltas,
      seconds: (endMs - startMs) / 1000,
      busy: (after.task - before.task) / ((endMs - startMs) / 1000),
      share: inLong / (endMs - startMs),
      longest: tasks.reduce((max, t) => Math.max(max, t.duration), 0),
      count: tasks.length,
      busyPerDelta: ((after.task - before.task) * 1000) / deltas,
      cpuPerDelta: ((after.cpu - before.cpu) * 1000) / deltas,
      layoutsPerDelta: (after.layouts - before.layouts) / deltas,
      scriptPerDelta: ((after.script - before.script) * 1000) / deltas,
      layoutPerDelta: ((after.layout - before.layout) * 1000) / deltas,
      shown,
    };
  } finally {
    await kestrune.stop();
    await chat.close();
  }
}

const browser = await launchChromium();
let last;
try {
  // streamed: from the first character on screen to the end line; long tasks: the browser's
  // tasks over 50 ms in that time, their share of it and the longest; busy per delta: the main
  // thread's task time over the stream divided by the number of deltas; CPU per delta: the main
  // thread's CPU time, likewise.
  console.log(`deltas of ${DELTA} characters, one every ${delay} ms`);
  console.log(
    'characters   deltas   streamed (s)   busy share   long tasks   share in long tasks   longest (ms)   busy per delta (ms)   script   style+layout   layouts per delta   CPU per delta (ms)',
  );
  for (const length of sizes) {
    const r = await measure(browser, length);
    if (r.shown === 0) throw new Error(`the ${length}-character answer never showed`);
    console.log(
      `${String(r.chars).padStart(10)}   ${String(r.deltas).padStart(6)}   ${r.seconds.toFixed(1).padStart(12)}   ${`${(r.busy * 100).toFixed(1)} %`.padStart(10)}   ${String(r.count).padStart(10)}   ${`${(r.share * 100).toFixed(1)} %`.padStart(19)}   ${r.longest.toFixed(0).padStart(12)}   ${r.busyPerDelta.toFixed(2).padStart(19)}   ${r.scriptPerDelta.toFixed(2).padStart(6)}   ${r.layoutPerDelta.toFixed(2).padStart(12)}   ${r.layoutsPerDelta.toFixed(2).padStart(17)}   ${r.cpuPerDelta.toFixed(2).padStart(18)}`,
    );
    last = r;
  }
} finally {
  await browser.close();
}
if (last) {
  const met = last.share < 0.1 && last.longest < 50;
  console.log(
    `target for the largest answer: under 10 % in long tasks and under 50 ms for the longest: ${met ? 'met' : 'not met'}`,
  );
}
