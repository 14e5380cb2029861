// A fake skill store on 127.0.0.1 for the browser suite: the catalog at <base>skills/latest.json
// and packages at <base>skills/packages/<sha256>.tar.gz, each package a gzip-compressed ustar
// archive built here. Every request is recorded; the store can be switched to drop connections or
// to answer 404, and a package download can be held until the test lets it go.
//
//   const store = await startFakeStore();
//   const record = store.add('report-kit', { label: 'Отчёты' });   // <id>/SKILL.md written for it
//   store.publish();                                               // serves the catalog of all added
//   env.KESTRUNE_STORE_URL = store.base;                           // http://127.0.0.1:PORT/store/
//   const held = store.hold(record);  ...  await held.arrived;  held.release();
//   await store.close();

import { createHash } from 'node:crypto';
import http from 'node:http';
import { gzipSync } from 'node:zlib';
import { makeHold } from './support.mjs';

const BLOCK = 512;

/** Writes `value` as a NUL-terminated octal number filling a field of `width` bytes. */
function octal(header, offset, width, value) {
  const digits = value.toString(8).padStart(width - 1, '0');
  if (digits.length > width - 1) throw new Error(`${value} does not fit a ${width}-byte tar field`);
  header.write(`${digits}\0`, offset, width, 'ascii');
}

/** One ustar header of a regular file (type '0') named `name` holding `size` bytes. */
function fileHeader(name, size) {
  const header = Buffer.alloc(BLOCK);
  const nameBytes = Buffer.from(name, 'utf8');
  if (nameBytes.length > 100) throw new Error(`tar name longer than 100 bytes: ${name}`);
  nameBytes.copy(header, 0);
  octal(header, 100, 8, 0o644); // mode
  octal(header, 108, 8, 0); // uid
  octal(header, 116, 8, 0); // gid
  octal(header, 124, 12, size);
  octal(header, 136, 12, 1700000000); // mtime
  header.fill(' ', 148, 156); // the checksum counts its own field as blanks
  header.write('0', 156, 1, 'ascii'); // regular file
  header.write('ustar\0', 257, 6, 'ascii');
  header.write('00', 263, 2, 'ascii');
  header.write('kestrune', 265, 32, 'ascii'); // uname
  header.write('kestrune', 297, 32, 'ascii'); // gname
  let sum = 0;
  for (const byte of header) sum += byte;
  header.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 8, 'ascii');
  return header;
}

/** An uncompressed ustar archive of regular files: `files` maps paths to texts or buffers, in order. */
export function makeTar(files) {
  const parts = [];
  for (const [name, content] of Object.entries(files)) {
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
    parts.push(fileHeader(name, data.length), data);
    const rest = data.length % BLOCK;
    if (rest !== 0) parts.push(Buffer.alloc(BLOCK - rest));
  }
  parts.push(Buffer.alloc(2 * BLOCK)); // the end-of-archive marker
  return Buffer.concat(parts);
}

/** A skill package: the ustar archive of `files`, gzip-compressed. */
export function makePackage(files) {
  return gzipSync(makeTar(files));
}

/** The SKILL.md text of a skill, with the front matter the program reads. */
export function skillText(id, description, body = '') {
  return `---\nname: ${id}\ndescription: ${description}\n---\n${body}`;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

export async function startFakeStore() {
  const packages = new Map(); // request path → bytes
  const holds = new Map(); // request path → { arrived, resolveArrived, released }
  const records = [];
  const requests = [];
  const sockets = new Set();
  let catalog = null;
  let mode = 'serve';

  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, path: req.url });
    if (mode === 'drop') {
      req.socket.destroy();
      return;
    }
    const notFound = () => {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    };
    if (mode === 'missing' || req.method !== 'GET') return notFound();
    if (req.url === '/store/skills/latest.json' && catalog !== null) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(catalog);
      return;
    }
    const bytes = packages.get(req.url);
    if (!bytes) return notFound();
    const send = () => {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bytes.length });
      res.end(bytes);
    };
    const hold = holds.get(req.url);
    if (!hold) return send();
    hold.resolveArrived();
    hold.released.then(send);
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const base = `${origin}/store/`;
  const packagePath = (record) => new URL(record.package.url).pathname;

  return {
    /** The store base the program is given, ending in "/". */
    base,
    /** Every request as { method, path }, in arrival order. */
    requests,
    /** Request paths of the packages fetched so far. */
    packageRequests: () => requests.filter((r) => r.path.startsWith('/store/skills/packages/')).map((r) => r.path),

    /**
     * Serves `bytes` as the package of skill `id` and gives its catalog record, with a valid
     * address, digest and size. `meta` sets label, description, group and source.
     */
    addBytes(id, bytes, meta = {}) {
      const digest = sha256(bytes);
      const record = {
        id,
        label: meta.label ?? id,
        description: meta.description ?? `Навык ${meta.label ?? id}`,
        group: meta.group ?? 'Работа',
        source: meta.source ?? 'Хранилище',
        bundled: false,
        installed: false,
        package: { url: `${base}skills/packages/${digest}.tar.gz`, sha256: digest, size: bytes.length },
      };
      packages.set(packagePath(record), bytes);
      records.push(record);
      return record;
    },

    /**
     * A package of `files` (default: a SKILL.md and one reference file under `<id>/`) served for
     * skill `id`; gives its catalog record.
     */
    add(id, meta = {}) {
      const files = meta.files ?? {
        [`${id}/SKILL.md`]: skillText(id, meta.description ?? `Навык ${meta.label ?? id}`, `# ${meta.label ?? id}\n`),
        [`${id}/reference/notes.md`]: `Заметки навыка ${id}.\n`,
      };
      return this.addBytes(id, makePackage(files), meta);
    },

    /** Serves the catalog of every record added, or of `list` when given. */
    publish(list = records, version = '2026.12') {
      catalog = JSON.stringify({ schema_version: 1, version, skills: list });
    },

    /** 'serve' (the default), 'drop' (every connection closed unanswered) or 'missing' (404 for everything). */
    setMode(next) {
      if (!['serve', 'drop', 'missing'].includes(next)) throw new Error(`unknown store mode ${next}`);
      mode = next;
    },

    /**
     * Holds the downloads of `record`'s package: `arrived` resolves once one has been asked for,
     * and the answers go out after `release()`.
     */
    hold(record) {
      const path = packagePath(record);
      const hold = makeHold(`the package ${path}`);
      holds.set(path, hold);
      return {
        get arrived() {
          return hold.arrived;
        },
        release() {
          holds.delete(path);
          hold.release();
        },
      };
    },

    async close() {
      for (const hold of holds.values()) hold.resolveArrived();
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
