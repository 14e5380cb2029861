// What the page benchmarks share: the median of their rounds, and a virtual display (Xvfb) with a
// private session bus for those that open windows.

import { spawn } from 'node:child_process';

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
