// What the page benchmarks share: the median of their rounds, a virtual display (Xvfb) with a
// private session bus for those that open windows, and a Chromium driven without a test driver.

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { configWith } from '../web/tests/browser/support.mjs';

/** The middle value (the mean of the two middle ones for an even count). */
export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** Starts a daemon that writes one line to descriptor 3 once it is ready (Xvfb, dbus-daemon). */
async function daemon(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const line = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('error', reject);
    child.once('exit', () => reject(new Error(`${command} ended before it was ready`)));
  });
  return { child, line };
}

/** Xvfb and a session bus; `env` is the environment for a window on them, `stop()` ends both. */
export async function startDisplay() {
  const xvfb = await daemon('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp']);
  const bus = await daemon('dbus-daemon', ['--session', '--nofork', '--print-address=3']);
  const env = { ...process.env, DISPLAY: `:${xvfb.line}`, DBUS_SESSION_BUS_ADDRESS: bus.line, NO_AT_BRIDGE: '1' };
  delete env.WAYLAND_DISPLAY;
  return {
    env,
    stop() {
      xvfb.child.kill();
      bus.child.kill();
    },
  };
}

/** Ends a child: SIGTERM, then SIGKILL after 10 s. */
export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await ended;
  clearTimeout(timer);
}

/**
 * Debian's Chromium, headless, driven over its DevTools pipe with only the page and runtime
 * domains: a test driver records every response for its network log, which in Chromium decodes a
 * long answer a second time on the page's own thread, and a benchmark must not pay for that.
 * `open(url, initScript)` gives a page whose `evaluate(expression)` awaits and returns the value.
 */
export async function startChromium(chromium = process.env.CHROMIUM || '/usr/bin/chromium') {
  const profile = await mkdtemp(path.join(tmpdir(), 'bench-chromium-'));
  const child = spawn(
    chromium,
    ['--headless=new', '--remote-debugging-pipe', `--user-data-dir=${profile}`, '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', 'about:blank'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] },
  );
  const waiting = new Map();
  let nextId = 0;
  let pending = '';
  child.stdio[4].on('data', (d) => {
    pending += d;
    for (let end = pending.indexOf('\0'); end >= 0; end = pending.indexOf('\0')) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const w = waiting.get(message.id);
      if (!w) continue;
      waiting.delete(message.id);
      if (message.error) w.reject(new Error(`${w.method}: ${message.error.message}`));
      else w.resolve(message.result);
    }
  });
  const gone = new Promise((resolve) => child.once('exit', resolve));
  gone.then(() => {
    for (const w of waiting.values()) w.reject(new Error('Chromium ended'));
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, { resolve, reject, method });
      child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  return {
    async open(url, initScript) {
      // A context of its own, as a fresh profile: nothing cached from an earlier round.
      const { browserContextId } = await send('Target.createBrowserContext');
      const { targetId } = await send('Target.createTarget', { url: 'about:blank', browserContextId });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      const call = (method, params) => send(method, params, sessionId);
      await call('Page.enable');
      await call('Emulation.setDeviceMetricsOverride', { width: 1280, height: 720, deviceScaleFactor: 1, mobile: false });
      await call('Page.addScriptToEvaluateOnNewDocument', { source: initScript });
      await call('Page.navigate', { url });
      return {
        call,
        async evaluate(expression) {
          const { result, exceptionDetails } = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
          if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
          return result.value;
        },
        close: () => send('Target.disposeBrowserContext', { browserContextId }),
      };
    },
    async close() {
      child.stdio[3].end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await gone;
      clearTimeout(timer);
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A finished set-up whose model endpoint answers nothing (port 9 on loopback): the page opens at
 * the main screen, and nothing a benchmark measures waits on a model. `extra` adds or replaces
 * fields, as `configWith` does.
 */
export function offlineConfig(workspace, extra = {}) {
  return configWith({
    workspace,
    onboarding_complete: true,
    active: 'openai',
    providers: {
      ...configWith().providers,
      openai: { base_url: 'http://127.0.0.1:9/v1', api_key: '', model: 'fake-model', context_windows: {} },
    },
    ...extra,
  });
}
