// Start-up and footprint benchmark: the program's window against a bare WebKitGTK window drawn as
// the program's is (bench_bare_webview --as-window: no compositor) that loads the same built page
// from a plain loopback file server, both on one virtual display (Xvfb) with a private session bus.
// Each round starts the two back to back (which goes first alternates), and prints for each the
// time from start to the page-loaded line, the memory of the whole process tree (proportional set
// size, after the page has settled) and the threads of the main process, with the program's
// difference from the peer. At the end: the medians of each and the median of the paired
// differences, which a machine whose load changes between rounds moves far less than the medians.
//
//   cmake --build build && node bench/startup.mjs [rounds]
//
// The program gets a home with a workspace and onboarding done, prepared by a first start that is
// not measured (it unpacks the Python environment), so each round opens the main screen as a
// returning user's start does.

import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { median, startDisplay, stopChild } from './support.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.KESTRUNE_BUILD ?? path.join(root, 'build');
const program = process.env.KESTRUNE_BINARY ?? path.join(build, 'kestrune');
const bare = path.join(build, 'bench_bare_webview');
const pageDir = path.join(build, 'web-dist');
const rounds = Number(process.argv[2] ?? 5);
if (!Number.isInteger(rounds) || rounds < 1) {
  console.error(`usage: node bench/startup.mjs [rounds]   (a whole number of rounds, 5 unless given; got ${process.argv[2]})`);
  process.exit(2);
}
const settleMs = 3000;

for (const file of [program, bare, path.join(pageDir, 'index.html')]) {
  if (!existsSync(file)) throw new Error(`missing ${file}: build first`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The built page's files as a plain static server gives them. */
async function pageServer() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = http.createServer((req, res) => {
    const rel = req.url === '/' ? 'index.html' : decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1));
    const file = path.join(pageDir, rel);
    if (!file.startsWith(pageDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

/** The pids of `pid` and all its descendants. */
function tree(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return out;
}

function footprint(pid) {
  let pssKiB = 0;
  const pids = tree(pid);
  for (const p of pids) {
    try {
      const m = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) pssKiB += Number(m[1]);
    } catch {
      // ended meanwhile
    }
  }
  const threads = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1]);
  return { pssMiB: pssKiB / 1024, threads, processes: pids.length };
}

/** One start: spawn, wait for `loaded()` to turn true, let the page settle, measure, stop. */
async function measure(command, args, env, loaded) {
  const started = performance.now();
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', () => {});
  let loadMs = NaN;
  for (;;) {
    if (await loaded(out)) {
      loadMs = performance.now() - started;
      break;
    }
    if (child.exitCode !== null) throw new Error(`${command} ended before its page loaded`);
    if (performance.now() - started > 60000) throw new Error(`${command}: no page after 60 s`);
    await sleep(2);
  }
  await sleep(settleMs);
  const f = footprint(child.pid);
  await stopChild(child);
  return { loadMs, ...f };
}

const display = await startDisplay();
const server = await pageServer();
const baseEnv = display.env;

// One home for every round, made by a first start that is not measured: a returning user's start
// finds the Python environment unpacked (a first start unpacks it in the background, which would
// weigh on every figure).
let programHome = null;

async function prepareProgramHome() {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrune-startup-'));
  const dirs = {
    home: path.join(home, 'home'),
    config: path.join(home, 'config'),
    data: path.join(home, 'data'),
    tmp: path.join(home, 'tmp'),
  };
  for (const d of Object.values(dirs)) await mkdir(d, { recursive: true });
  const workspace = path.join(dirs.home, 'work');
  await mkdir(workspace);
  await mkdir(path.join(dirs.config, 'ru.kestrune.desktop'), { recursive: true, mode: 0o700 });
  const config = {
    workspace,
    onboarding_complete: true,
    active: 'openai',
    providers: { openai: { base_url: 'http://127.0.0.1:9/v1', api_key: '', model: 'model', context_windows: {} } },
  };
  await writeFile(path.join(dirs.config, 'ru.kestrune.desktop', 'config.json'), JSON.stringify(config));
  const env = {
    ...baseEnv,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    TMPDIR: dirs.tmp,
    KESTRUNE_UPDATE_URL: 'http://127.0.0.1:9/latest.json',
    KESTRUNE_PLATFORM_URL: 'http://127.0.0.1:9/v1',
    KESTRUNE_STORE_URL: 'http://127.0.0.1:9/store/',
  };
  const log = path.join(dirs.tmp, 'kestrune2.log');
  const logText = () => readFile(log, 'utf8').catch(() => '');
  const first = spawn(program, [], { env, stdio: 'ignore' });
  try {
    const started = performance.now();
    for (;;) {
      const text = await logText();
      const unpacking = text.includes(' python: распаковка ');
      if (text.includes(' window: page loaded\n') && (!unpacking || / python: (?!распаковка )/.test(text.slice(text.indexOf(' python: распаковка ') + 1)))) break;
      if (first.exitCode !== null) throw new Error('the first start ended early');
      if (performance.now() - started > 180000) throw new Error('the first start did not settle in 180 s');
      await sleep(50);
    }
  } finally {
    await stopChild(first);
  }
  return { home, env, log };
}

async function runProgram() {
  programHome ??= await prepareProgramHome();
  const { env, log } = programHome;
  await rm(log, { force: true });
  return measure(program, [], env, async () => {
    try {
      return (await readFile(log, 'utf8')).includes(' window: page loaded\n');
    } catch {
      return false;
    }
  });
}

async function runBare() {
  const url = `http://127.0.0.1:${server.address().port}/`;
  return measure(bare, ['--as-window', url], baseEnv, async (out) => out.includes('page loaded\n'));
}

const signed = (v, digits) => (v >= 0 ? '+' : '') + v.toFixed(digits);
const figures = [
  { key: 'loadMs', name: 'start to page loaded', digits: 0, unit: 'ms' },
  { key: 'pssMiB', name: 'memory of the process tree', digits: 1, unit: 'MiB PSS' },
  { key: 'threads', name: 'threads of the main process', digits: 0, unit: '' },
  { key: 'processes', name: 'processes', digits: 0, unit: '' },
];

try {
  const results = { bare: [], program: [] };
  console.log(`${rounds} rounds; peer: bare view drawn as the window (bench_bare_webview --as-window)`);
  console.log(
    `${'round'.padEnd(6)} ${'load ms: peer'.padStart(14)} ${'Kestrune'.padStart(9)} ${'diff'.padStart(7)}` +
      `  ${'MiB PSS: peer'.padStart(14)} ${'Kestrune'.padStart(9)} ${'diff'.padStart(7)}` +
      `  ${'threads: peer'.padStart(14)} ${'Kestrune'.padStart(9)}`,
  );
  // Back to back in each round, the first of the pair alternating, so that a slower spell of the
  // machine falls on both and neither always starts on a cache the other warmed.
  for (let i = 0; i < rounds; i++) {
    let b;
    let p;
    if (i % 2 === 0) {
      b = await runBare();
      p = await runProgram();
    } else {
      p = await runProgram();
      b = await runBare();
    }
    results.bare.push(b);
    results.program.push(p);
    console.log(
      `${String(i + 1).padEnd(6)} ${b.loadMs.toFixed(0).padStart(14)} ${p.loadMs.toFixed(0).padStart(9)} ${signed(p.loadMs - b.loadMs, 0).padStart(7)}` +
        `  ${b.pssMiB.toFixed(1).padStart(14)} ${p.pssMiB.toFixed(1).padStart(9)} ${signed(p.pssMiB - b.pssMiB, 1).padStart(7)}` +
        `  ${String(b.threads).padStart(14)} ${String(p.threads).padStart(9)}`,
    );
  }
  console.log(`\nmedians of ${rounds} rounds; load average ${os.loadavg()[0].toFixed(2)}`);
  console.log(
    `${''.padEnd(30)} ${'peer'.padStart(10)} ${'Kestrune'.padStart(10)} ${'diff'.padStart(10)} ${'paired'.padStart(10)}`,
  );
  for (const { key, name, digits, unit } of figures) {
    const b = median(results.bare.map((r) => r[key]));
    const p = median(results.program.map((r) => r[key]));
    const paired = median(results.program.map((r, i) => r[key] - results.bare[i][key]));
    console.log(
      `${name.padEnd(30)} ${b.toFixed(digits).padStart(10)} ${p.toFixed(digits).padStart(10)} ${signed(p - b, digits).padStart(10)} ${signed(paired, digits).padStart(10)} ${unit}`,
    );
  }
} finally {
  if (programHome) await rm(programHome.home, { recursive: true, force: true });
  server.close();
  display.stop();
}
