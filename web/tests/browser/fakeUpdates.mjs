// A fake update feed on 127.0.0.1 for the browser suite. GET /latest.json answers a release manifest
// whose package (GET /pkg, sent with its Content-Length) is signed here with a key pair made by the
// real minisign tool (Debian package minisign). The manifest's answer can be held until the test lets
// it go, and the package can stop halfway until then. Every request path is recorded.
//
//   const feed = await startFakeUpdates({ version: '99.0.0', notes: 'Исправления', packageBytes });
//   env.KESTRUNE_UPDATE_URL = feed.url;  env.KESTRUNE_UPDATE_PUBKEY = feed.publicKey;
//   const held = feed.holdPackage();  ...  await held.arrived;  held.release();
//   await feed.close();

import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { makeHold } from './support.mjs';

export async function startFakeUpdates({ version, notes = null, packageBytes }) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'kestrune-feed-'));
  const pub = path.join(dir, 'release.pub');
  const sec = path.join(dir, 'release.key');
  const pkg = path.join(dir, 'package.run');
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', sec], { stdio: 'ignore' });
  await writeFile(pkg, packageBytes);
  execFileSync('minisign', ['-S', '-s', sec, '-m', pkg, '-x', `${pkg}.minisig`], { stdio: 'ignore' });
  const signature = await readFile(`${pkg}.minisig`, 'utf8');
  const publicKey = (await readFile(pub)).toString('base64');

  const requests = [];
  let feedHold = null;
  let packageHold = null;
  let base = '';
  const sockets = new Set();

  const server = http.createServer(async (req, res) => {
    requests.push(req.url);
    if (req.url === '/latest.json') {
      if (feedHold) {
        const hold = feedHold;
        hold.resolveArrived();
        await hold.released;
      }
      const manifest = {
        version,
        notes,
        platforms: { 'linux-x86_64': { url: `${base}/pkg`, signature } },
      };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
      return;
    }
    if (req.url === '/pkg') {
      const bytes = Buffer.from(packageBytes);
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
      const half = Math.floor(bytes.length / 2);
      res.write(bytes.subarray(0, half));
      if (packageHold) {
        const hold = packageHold;
        hold.resolveArrived();
        await hold.released;
      }
      res.end(bytes.subarray(half));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;

  return {
    url: `${base}/latest.json`,
    /** The public key as the program takes it: the .pub file in base64. */
    publicKey,
    requests,
    /** Holds the manifest's answers until `release()`; `arrived` resolves when one was asked for. */
    holdFeed() {
      feedHold = makeHold('the release manifest');
      return feedHold;
    },
    /** Sends half of the package, then waits for `release()`. */
    holdPackage() {
      packageHold = makeHold('the package');
      return packageHold;
    },
    async close() {
      feedHold?.release();
      packageHold?.release();
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
      await rm(dir, { recursive: true, force: true });
    },
  };
}
