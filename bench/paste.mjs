// Paste benchmark: what a pasted file costs the page. It starts the real program headless on a
// workspace, opens the page in Debian's Chromium (driven over its DevTools pipe, without a test
// driver whose network log would keep every request body) and, for each size, pastes a file of
// that many bytes into the composer through a synthetic ClipboardEvent carrying a DataTransfer,
// then attaches a file of the paperclip's size from disk through the paperclip (the file dialog's
// answer queued through the test hooks). For each it prints:
//   - the time from the paste (or the click) until the chip of the saved file is drawn, or, for a
//     file over the 64 MiB limit, until the refusal is shown;
//   - the longest animation frame (Long Animation Frames, over 50 ms) and the longest gap between
//     two frames the page drew (requestAnimationFrame) in that time;
// and checks that every saved file holds exactly the bytes pasted. It ends with the targets (a
// 30 MiB paste within twice the paperclip's time, no frame over 100 ms, the over-limit refusal
// within 100 ms) and whether they were met; a damaged file makes it exit with status 1.
//
//   cmake --build --preset default && node bench/paste.mjs [--rounds=3] [--paperclip=MiB] [MiB ...]
//
// Sizes are in MiB; 3, 30 and 65 unless given. Every figure is the median of
// the rounds.

import { createHash } from 'node:crypto';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { startKestrune } from '../web/tests/browser/support.mjs';
import { median, offlineConfig, startChromium } from './support.mjs';

const args = process.argv.slice(2);
const roundCount = Number(args.find((a) => a.startsWith('--rounds='))?.slice('--rounds='.length) ?? 3);
const clipMB = Number(args.find((a) => a.startsWith('--paperclip='))?.slice('--paperclip='.length) ?? 30);
const sizesMB = args.filter((a) => !a.startsWith('--')).map(Number);
if (sizesMB.length === 0) sizesMB.push(3, 30, 65);
if (!Number.isInteger(roundCount) || roundCount <= 0 || sizesMB.some((n) => !(n > 0)) || !(clipMB > 0)) {
  throw new Error('usage: node bench/paste.mjs [--rounds=N] [--paperclip=MiB] [MiB ...]');
}

const MiB = 1024 * 1024;
const LIMIT = 64 * MiB;
const TOO_BIG = 'файл больше 64 МБ — приложите его кнопкой со скрепкой';
const FRAME_TARGET_MS = 100;
const REFUSAL_TARGET_MS = 100;

// The same bytes in Node and in the page: not all alike, so a misplaced block would show.
const PATTERN = `(i) => (Math.imul(i, 2654435761) >>> 13) & 255`;
const byteAt = eval(PATTERN);
function patternBytes(n) {
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i++) out[i] = byteAt(i);
  return out;
}
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Installed before the page's own script: long animation frames and the gaps between drawn frames,
// both kept from the moment `__pasteBench.start()` is called.
const INIT_SCRIPT = `(() => {
  const bench = { from: Infinity, longest: 0, gap: 0, last: 0 };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.startTime >= bench.from) bench.longest = Math.max(bench.longest, e.duration);
  }).observe({ type: 'long-animation-frame', buffered: false });
  const frame = (t) => {
    if (bench.last >= bench.from) bench.gap = Math.max(bench.gap, t - bench.last);
    bench.last = t;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  bench.start = () => {
    bench.from = performance.now();
    bench.longest = 0;
    bench.gap = 0;
    bench.last = bench.from;
    return bench.from;
  };
  // Resolves with the time when the chip of \`rel\` is drawn, or the error line holds \`refusal\`.
  bench.until = (rel, refusal) => new Promise((resolve) => {
    const check = () => {
      const chip = [...document.querySelectorAll('.chip')].some((c) => c.getAttribute('title') === rel);
      const errors = [...document.querySelectorAll('.composer .hint.err')].map((e) => e.textContent);
      const hit = chip ? 'chip' : errors.find((t) => t.includes(refusal)) !== undefined ? 'refused' : errors.length > 0 ? 'error: ' + errors.join(' / ') : null;
      if (hit === null) return false;
      observer.disconnect();
      const at = performance.now();
      // One frame more, so the drawn result is counted in the frames.
      requestAnimationFrame(() => resolve({ at, hit }));
      return true;
    };
    const observer = new MutationObserver(check);
    if (!check()) observer.observe(document, { childList: true, subtree: true, characterData: true });
  });
  window.__pasteBench = bench;
})()`;

async function waitFor(page, expression, what) {
  for (let tries = 0; ; tries++) {
    if (tries === 600) throw new Error(`${what} not there in 60 s`);
    const ok = await page.evaluate(expression).catch(() => false);
    if (ok === true) return;
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Empties the error line and the draft's chips, so the next case starts from a clean composer: an
 * error line is emptied by attaching a small file through the paperclip, whose chip then goes too.
 */
async function clearComposer(kestrune, page, small) {
  const hasError = () => page.evaluate(`document.querySelector('.composer .hint.err') !== null`);
  if (await hasError()) {
    await kestrune.pick('file', small);
    await page.evaluate(`document.querySelector('.composer button[aria-label="Приложить файл"]').click()`);
    await waitFor(page, `document.querySelector('.composer .hint.err') === null`, 'an empty error line');
  }
  await page.evaluate(`(async () => {
    for (const b of [...document.querySelectorAll('.chip button.x')]) b.click();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  })()`);
}

/** Pastes `bytes` bytes named `name`; the time until its chip (or the refusal) and the frames. */
async function pasteOnce(page, name, bytes) {
  // The file is made before the clock starts; the idle wait lets its cost pass.
  await page.evaluate(`(async () => {
    const at = ${PATTERN};
    const bytes = new Uint8Array(${bytes});
    for (let i = 0; i < bytes.length; i++) bytes[i] = at(i);
    window.__pasteFile = new File([bytes], ${JSON.stringify(name)}, { type: 'application/octet-stream' });
    await new Promise((r) => setTimeout(r, 200));
  })()`);
  const result = await page.evaluate(`(async () => {
    const bench = window.__pasteBench;
    const data = new DataTransfer();
    data.items.add(window.__pasteFile);
    const area = document.querySelector('.composer textarea');
    const done = bench.until('inbox/' + ${JSON.stringify(name)}, ${JSON.stringify(TOO_BIG)});
    const start = bench.start();
    area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    const { at, hit } = await done;
    window.__pasteFile = null;
    return { ms: at - start, hit, longest: bench.longest, gap: bench.gap };
  })()`);
  return result;
}

/** Attaches the file at `file` through the paperclip; the time until its chip and the frames. */
async function paperclipOnce(kestrune, page, file, rel) {
  await kestrune.pick('file', file);
  return page.evaluate(`(async () => {
    const bench = window.__pasteBench;
    const button = document.querySelector('.composer button[aria-label="Приложить файл"]');
    const done = bench.until(${JSON.stringify(rel)}, ${JSON.stringify(TOO_BIG)});
    const start = bench.start();
    button.click();
    const { at, hit } = await done;
    return { ms: at - start, hit, longest: bench.longest, gap: bench.gap };
  })()`);
}

const kestrune = await startKestrune({
  config: (dirs) =>
    offlineConfig(dirs.workspace),
});
const browser = await startChromium();
let damaged = false;
const rows = [];
try {
  const outside = path.join(kestrune.root, 'outside');
  await mkdir(outside, { recursive: true });
  const small = path.join(outside, 'small.txt');
  await writeFile(small, 'small');
  const page = await browser.open(kestrune.url, INIT_SCRIPT);
  await waitFor(page, `document.querySelector('.composer textarea:not([disabled])') !== null`, 'the composer');

  const cases = [...sizesMB.map((mb) => ({ kind: 'paste', mb })), { kind: 'paperclip', mb: clipMB }];
  for (const c of cases) {
    const bytes = Math.round(c.mb * MiB);
    const expected = bytes <= LIMIT ? sha256(patternBytes(bytes)) : null;
    const rounds = [];
    for (let round = 1; round <= roundCount; round++) {
      await clearComposer(kestrune, page, small);
      const name = `${c.kind}-${c.mb}mb-${round}.bin`;
      let r;
      if (c.kind === 'paste') {
        r = await pasteOnce(page, name, bytes);
      } else {
        const file = path.join(outside, name);
        await writeFile(file, patternBytes(bytes));
        r = await paperclipOnce(kestrune, page, file, `inbox/${name}`);
      }
      const want = expected === null ? 'refused' : 'chip';
      if (r.hit !== want) throw new Error(`${name}: expected ${want}, got ${r.hit}`);
      if (expected !== null) {
        const saved = sha256(await readFile(path.join(kestrune.dirs.workspace, 'inbox', name)));
        if (saved !== expected) {
          damaged = true;
          console.error(`${name}: the saved file differs from the pasted bytes`);
        }
      }
      rounds.push(r);
    }
    rows.push({ ...c, bytes, ms: median(rounds.map((r) => r.ms)), longest: median(rounds.map((r) => r.longest)), gap: median(rounds.map((r) => r.gap)) });
  }
  await page.close();
} finally {
  await browser.close();
  await kestrune.stop();
}

console.log('how        MiB   result        time (ms)   longest frame (ms)   longest gap between frames (ms)');
for (const r of rows) {
  const result = r.bytes <= LIMIT ? 'attached' : 'refused';
  console.log(
    `${r.kind.padEnd(9)} ${String(r.mb).padStart(4)}   ${result.padEnd(9)} ${r.ms.toFixed(0).padStart(12)}   ${r.longest.toFixed(0).padStart(18)}   ${r.gap.toFixed(0).padStart(31)}`,
  );
}
const clip = rows.find((r) => r.kind === 'paperclip');
const same = rows.find((r) => r.kind === 'paste' && r.mb === clip.mb);
const pastes = rows.filter((r) => r.kind === 'paste');
const checks = [];
if (same) checks.push([`a ${clip.mb} MiB paste within 2× the paperclip (${(2 * clip.ms).toFixed(0)} ms)`, same.ms <= 2 * clip.ms]);
checks.push([`no frame over ${FRAME_TARGET_MS} ms while pasting`, pastes.every((r) => r.longest <= FRAME_TARGET_MS && r.gap <= FRAME_TARGET_MS)]);
for (const r of pastes.filter((r) => r.bytes > LIMIT)) {
  checks.push([`the ${r.mb} MiB paste refused within ${REFUSAL_TARGET_MS} ms`, r.ms <= REFUSAL_TARGET_MS]);
}
console.log(`\nmedian of ${roundCount} rounds; targets:`);
for (const [what, met] of checks) console.log(`  ${met ? 'met    ' : 'NOT MET'}  ${what}`);
if (damaged) process.exit(1);
