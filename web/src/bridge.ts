// The page's only way to the back-end: commands over POST /ipc/<name>, events from one shared
// GET /events stream, the asset base for file previews, and the few window operations.
//
// The token arrives in the address fragment (#token=...), which never reaches a server or a
// Referer; it lives in this module's memory and travels only in the X-Kestrune-Token header.

import { EventStreamParser, ListLines, listTailLines, unwrapEnvelope, type StreamFrame } from './eventStream';
import { setReached, unreachableText } from './connection';
import { takeUnits } from './text';
import { noteRefusal } from './workspaceRefused';

export type Unlisten = () => void;
export type EventCallback<T = unknown> = (payload: T) => void;

type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export interface BridgeOptions {
  fetch: FetchLike;
  token: string;
  /** Pause before reconnecting the event stream after its n-th failure in a row (n from 1). */
  reconnectDelay?: (failures: number) => number;
  /**
   * Told false when a request could not reach the program at all (nothing answers at its address:
   * it has ended), true when the event stream is live again.
   */
  onReach?: (reached: boolean) => void;
  /** The text a request that could not reach the program fails with. */
  unreachableText?: () => string;
  /** Told the error text of every command that the program answered with a failure. */
  onRefusal?: (text: string) => void;
}

export interface InvokeOptions {
  /** Called once the answer's head has come, with its body's size in bytes when the head gives it. */
  onAnswer?: (bytes: number | null) => void;
  /**
   * For a list answer longer than TAIL_MIN_BYTES: called once the whole answer has come and before
   * it is read, with the value texts of the lines in its last TAIL_BYTES (see listTailLines), so
   * that the caller can show the newest values first. The answer is read once the promise it
   * returns settles, a piece per task. Not called when the answer's end is not such a list's.
   */
  onTail?: (lines: string[]) => Promise<void>;
}

/** How long a list answer must be for its tail to be handed over ahead of the whole. */
export const TAIL_MIN_BYTES = 1 << 20;
/** How much of a long list answer's end that tail comes from. */
export const TAIL_BYTES = 256 << 10;
/** How much of a long answer held whole is read in one task. */
const READ_SLICE = 256 << 10;

export interface Bridge {
  init(): Promise<void>;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T>;
  /**
   * Invokes a command whose `data` argument is `bytes`: they travel as the request's own body,
   * read and sent by the browser off the page's thread, and the other arguments as a JSON object
   * in the X-Kestrune-Args header. Nothing of the bytes passes through the page's script.
   */
  invokeBytes<T = unknown>(cmd: string, args: Record<string, unknown>, bytes: Blob): Promise<T>;
  listen<T = unknown>(event: string, cb: EventCallback<T>): Promise<Unlisten>;
  toAssetUrl(path: string): string;
  /** Stops the event stream for good (tests; the page never closes it). */
  close(): void;
}

/** The text of a failure as the page shows it: invoke and listen reject with plain strings. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The program's refusal of a request without the launch's key. */
export const TOKEN_REFUSAL = 'token required';

/** A request that never reached the program: the browser's fetch failed without any answer. */
function unreachable(e: unknown): boolean {
  return e instanceof TypeError;
}

export function tokenFromFragment(hash: string): string {
  return new URLSearchParams(hash.replace(/^#/, '')).get('token') ?? '';
}

/**
 * Percent-encodes an absolute path segment by segment. The separators stay, so the preview
 * listener sees `/<asset-token>//home/...` (the token, then the path with its own leading "/"),
 * and relative references inside a previewed HTML page resolve to files beside it.
 */
export function encodeAssetPath(path: string): string {
  const segments = path.split('/').filter((segment) => segment !== '');
  return `/${segments.map(encodeURIComponent).join('/')}`;
}

/** JSON with every character beyond ASCII written as a \u escape: a header value carries only ASCII. */
export function asciiJson(value: unknown): string {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

const defaultDelay = (failures: number) => Math.min(250 * 2 ** (failures - 1), 5000);

interface Waiter {
  resolve: () => void;
  reject: (text: string) => void;
}

// The answer decoded piece by piece as its bytes arrive, and joined once at the end. For a long
// answer (a session's log, megabytes) the engines' own ways are several times slower in one or the
// other: Chromium's arrayBuffer() and text() grow their buffer or their text as the bytes arrive,
// and WebKit reads a blob's bytes back slowly. Every way takes UTF-8, drops a byte-order mark and
// replaces bad bytes. A list that comes one value a line is parsed on the way (see ListLines).
//
// A long list answer whose caller takes its tail is instead held as bytes until it has all come
// (the page's thread only gathers its pieces meanwhile, without decoding them), its tail is handed
// over, and the whole is read afterwards, a slice per task, so that the page stays responsive.
async function readAnswer(
  res: Response,
  bytes: number | null,
  onTail?: (lines: string[]) => Promise<void>,
): Promise<{ text: string; list: unknown[] | null }> {
  if (res.body === null) return { text: '', list: null };
  const reader = res.body.getReader();
  const utf8 = new TextDecoder();
  const parts: string[] = [];
  const lines = res.status === 200 ? new ListLines() : null;
  const take = (piece: string) => {
    parts.push(piece);
    lines?.push(piece);
  };
  if (onTail && lines !== null && bytes !== null && bytes > TAIL_MIN_BYTES) {
    const chunks: Uint8Array[] = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
    }
    const tail = listTailLines(new TextDecoder().decode(lastBytes(chunks, TAIL_BYTES)));
    if (tail !== null) await onTail(tail);
    for (let i = 0; i < chunks.length; i++) {
      const chunk = chunks[i];
      chunks[i] = EMPTY;
      for (let at = 0; at < chunk.length; at += READ_SLICE) {
        take(utf8.decode(chunk.subarray(at, at + READ_SLICE), { stream: true }));
        await nextTask();
      }
    }
  } else {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      take(utf8.decode(value, { stream: true }));
    }
  }
  take(utf8.decode());
  const list = lines?.values() ?? null;
  return { text: list === null ? parts.join('') : '', list };
}

const EMPTY = new Uint8Array(0);

/** The last `count` bytes over `chunks`, in one array. */
function lastBytes(chunks: readonly Uint8Array[], count: number): Uint8Array {
  let size = 0;
  let first = chunks.length;
  while (first > 0 && size < count) size += chunks[--first].length;
  const out = new Uint8Array(Math.min(size, count));
  let end = out.length;
  for (let i = chunks.length - 1; i >= first && end > 0; i--) {
    const chunk = chunks[i];
    const take = Math.min(chunk.length, end);
    out.set(chunk.subarray(chunk.length - take), end - take);
    end -= take;
  }
  return out;
}

/** Resolves in a task of its own, without the delay nested timers get. */
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

export function createBridge(options: BridgeOptions): Bridge {
  const { fetch: fetchFn, token } = options;
  const reconnectDelay = options.reconnectDelay ?? defaultDelay;
  // Told on a change only: a program that is gone fails every reconnection of the stream.
  let reached: boolean | null = null;
  const onReach = (next: boolean) => {
    if (reached === next) return;
    reached = next;
    options.onReach?.(next);
  };
  const unreachableText = options.unreachableText ?? (() => 'Kestrune не отвечает: программа не запущена.');
  const onRefusal = options.onRefusal;
  let assetBase = '';

  const listeners = new Map<string, Set<{ cb: EventCallback<unknown> }>>();
  let waiters: Waiter[] = [];
  let streamReady = false;
  let streamStarted = false;
  let closed = false;
  const abort = new AbortController();

  function headers(extra: Record<string, string> = {}): Record<string, string> {
    return { 'X-Kestrune-Token': token, ...extra };
  }

  async function init(): Promise<void> {
    // An address without any key (typed or copied without its fragment) is the same case as one
    // with a stale key; the program would only refuse the empty header as a bad request.
    if (token === '') throw TOKEN_REFUSAL;
    let res: Response;
    try {
      res = await fetchFn('/bootstrap', { headers: headers(), cache: 'no-store' });
    } catch (e) {
      if (unreachable(e)) {
        onReach(false);
        throw unreachableText();
      }
      throw errorText(e);
    }
    const body = await res.text();
    if (!res.ok) throw body.trim() !== '' ? body : `HTTP ${res.status}`;
    let parsed: unknown;
    try {
      parsed = JSON.parse(body);
    } catch {
      throw `invalid answer: ${takeUnits(body, 200)}`;
    }
    const base = (parsed as { asset_base?: unknown } | null)?.asset_base;
    if (typeof base !== 'string') throw `invalid answer: ${takeUnits(body, 200)}`;
    assetBase = base.endsWith('/') ? base : `${base}/`;
  }

  async function post<T>(cmd: string, head: Record<string, string>, body: BodyInit, options?: InvokeOptions): Promise<T> {
    let res: Response;
    let answer: { text: string; list: unknown[] | null };
    try {
      res = await fetchFn(`/ipc/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers: headers(head),
        body,
        cache: 'no-store',
      });
      const length = Number(res.headers.get('Content-Length') ?? NaN);
      const bytes = Number.isSafeInteger(length) && length >= 0 ? length : null;
      options?.onAnswer?.(bytes);
      answer = await readAnswer(res, bytes, options?.onTail);
    } catch (e) {
      if (unreachable(e)) {
        onReach(false);
        throw unreachableText();
      }
      throw errorText(e);
    }
    if (answer.list !== null) return answer.list as T;
    try {
      return unwrapEnvelope(res.status, answer.text) as T;
    } catch (e) {
      onRefusal?.(errorText(e));
      throw e;
    }
  }

  // A value that cannot be written as JSON rejects like any other failure, with its text.
  function json(value: unknown, write: (value: unknown) => string): string {
    try {
      return write(value);
    } catch (e) {
      throw errorText(e);
    }
  }

  async function invoke<T>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
    return post<T>(cmd, { 'Content-Type': 'application/json' }, json(args ?? {}, JSON.stringify), options);
  }

  async function invokeBytes<T>(cmd: string, args: Record<string, unknown>, bytes: Blob): Promise<T> {
    const head = { 'Content-Type': 'application/octet-stream', 'X-Kestrune-Args': json(args, asciiJson) };
    return post<T>(cmd, head, bytes);
  }

  function dispatch(frame: StreamFrame): void {
    if (frame.event === 'ready') {
      streamReady = true;
      onReach(true);
      const ready = waiters;
      waiters = [];
      for (const w of ready) w.resolve();
      return;
    }
    const registered = listeners.get(frame.event);
    if (!registered || registered.size === 0) return;
    let payload: unknown = null;
    if (frame.data !== '') {
      try {
        payload = JSON.parse(frame.data);
      } catch {
        return;
      }
    }
    for (const entry of [...registered]) {
      if (!registered.has(entry)) continue;
      try {
        entry.cb(payload);
      } catch (e) {
        console.error(`listener of "${frame.event}" failed:`, e);
      }
    }
  }

  function failWaiters(text: string): void {
    const failed = waiters;
    waiters = [];
    for (const w of failed) w.reject(text);
  }

  function pause(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const onAbort = () => {
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        abort.signal.removeEventListener('abort', onAbort);
        resolve();
      }, ms);
      abort.signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  // One stream for the whole page, reopened whenever it fails or ends. Events emitted while it
  // is down are lost, as they are for any page that is not listening.
  async function runStream(): Promise<void> {
    let failures = 0;
    while (!closed) {
      try {
        let res: Response;
        try {
          res = await fetchFn('/events', {
            headers: headers({ Accept: 'text/event-stream' }),
            cache: 'no-store',
            signal: abort.signal,
          });
        } catch (e) {
          // Nothing answers at the program's address: it is gone. (A stream cut later, by a sleep
          // or a hiccup, is only tried again.)
          if (unreachable(e) && !closed) onReach(false);
          throw e;
        }
        if (!res.ok || !res.body) {
          const text = await res.text().catch(() => '');
          failWaiters(text.trim() !== '' ? text : `HTTP ${res.status}`);
        } else {
          const parser = new EventStreamParser();
          const reader = res.body.getReader();
          for (;;) {
            const { done, value } = await reader.read();
            if (done || closed) break;
            for (const frame of parser.pushBytes(value)) {
              if (frame.event === 'ready') failures = 0;
              dispatch(frame);
            }
          }
        }
      } catch {
        // A dropped connection: reconnect below.
      }
      streamReady = false;
      if (closed) break;
      failures++;
      await pause(reconnectDelay(failures));
    }
  }

  function listen<T>(event: string, cb: EventCallback<T>): Promise<Unlisten> {
    const entry = { cb: cb as EventCallback<unknown> };
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(entry);
    const unlisten: Unlisten = () => {
      listeners.get(event)?.delete(entry);
    };
    if (!streamStarted) {
      streamStarted = true;
      void runStream();
    }
    if (streamReady) return Promise.resolve(unlisten);
    return new Promise<Unlisten>((resolve, reject) => {
      waiters.push({
        resolve: () => resolve(unlisten),
        reject: (text) => {
          unlisten();
          reject(text);
        },
      });
    });
  }

  function toAssetUrl(path: string): string {
    return assetBase + encodeAssetPath(path);
  }

  function close(): void {
    closed = true;
    abort.abort();
  }

  return { init, invoke, invokeBytes, listen, toAssetUrl, close };
}

const pageBridge = createBridge({
  fetch: (input, init) => globalThis.fetch(input, init),
  onReach: setReached,
  unreachableText,
  onRefusal: noteRefusal,
  token: typeof location === 'undefined' ? '' : tokenFromFragment(location.hash),
});

/** Reads the asset base once; the page renders only after it answered. */
export const init = (): Promise<void> => pageBridge.init();

/** Invokes a back-end command; resolves with its value or rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  return pageBridge.invoke<T>(cmd, args, options);
}

/** Invokes a back-end command with `bytes` as its `data`, sent as they are (see Bridge.invokeBytes). */
export function invokeBytes<T = unknown>(cmd: string, args: Record<string, unknown>, bytes: Blob): Promise<T> {
  return pageBridge.invokeBytes<T>(cmd, args, bytes);
}

/** Registers a listener for a back-end event; resolves once the event stream is live. */
export function listen<T = unknown>(event: string, cb: EventCallback<T>): Promise<Unlisten> {
  return pageBridge.listen<T>(event, cb);
}

/** The address under which the preview listener serves a file of the workspace. */
export function toAssetUrl(path: string): string {
  return pageBridge.toAssetUrl(path);
}

export type WindowTheme = 'light' | 'dark';

/** The window the page lives in. Its properties are not the page's to change: a theme request is
 * always refused; focus and drag-and-drop arrive on the event stream as "window" events. */
export const appWindow = {
  setTheme(theme: WindowTheme): Promise<void> {
    return Promise.reject(`window.set_theme(${theme}) not allowed`);
  },
  onEvent<T = unknown>(cb: EventCallback<T>): Promise<Unlisten> {
    return listen<T>('window', cb);
  },
};
