// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridge, encodeAssetPath, TAIL_BYTES, TAIL_MIN_BYTES, tokenFromFragment, type Bridge } from '../../src/bridge';
import { within } from './within';

const TOKEN = 'a1b2c3';
const encoder = new TextEncoder();

interface Call {
  url: string;
  init: RequestInit | undefined;
}

/** A back-end on the far side of fetch: answers commands from a table and hands out event
 * streams that the test writes into. */
function fakeBackend(answers: Record<string, () => Response> = {}) {
  const calls: Call[] = [];
  const streams: ReadableStreamDefaultController<Uint8Array>[] = [];
  let eventsRefusal: Response | null = null;
  const fetch = vi.fn(async (url: string, init?: RequestInit): Promise<Response> => {
    calls.push({ url, init });
    if (url === '/events') {
      if (eventsRefusal) return eventsRefusal.clone();
      const body = new ReadableStream<Uint8Array>({ start: (c) => void streams.push(c) });
      return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
    }
    const answer = answers[url];
    if (!answer) throw new TypeError('Failed to fetch');
    return answer();
  });
  return {
    fetch,
    calls,
    streams,
    send(text: string, stream = streams.length - 1) {
      streams[stream].enqueue(encoder.encode(text));
    },
    refuseEvents(res: Response | null) {
      eventsRefusal = res;
    },
  };
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

let bridges: Bridge[] = [];
function bridgeFor(backend: ReturnType<typeof fakeBackend>): Bridge {
  const bridge = createBridge({ fetch: backend.fetch, token: TOKEN, reconnectDelay: () => 0 });
  bridges.push(bridge);
  return bridge;
}

afterEach(() => {
  for (const b of bridges) b.close();
  bridges = [];
});

function settled<T>(promise: Promise<T>): { done: boolean } {
  const state = { done: false };
  promise.then(
    () => (state.done = true),
    () => (state.done = true),
  );
  return state;
}

describe('invoke', () => {
  it('posts the arguments as JSON with the token, under the percent-encoded name', async () => {
    const backend = fakeBackend({
      '/ipc/session_rename': () => json({ ok: true, value: 'x' }),
      '/ipc/get_status': () => json({ ok: true, value: { session: 's1' } }),
      '/ipc/odd%20name%2F%D1%8F': () => json({ ok: true, value: 1 }),
    });
    const bridge = bridgeFor(backend);

    await expect(bridge.invoke('session_rename', { id: 'a', title: 'Отчёт' })).resolves.toBe('x');
    await expect(bridge.invoke('get_status')).resolves.toEqual({ session: 's1' });
    await expect(bridge.invoke('odd name/я', {})).resolves.toBe(1);

    const [rename, status] = backend.calls;
    expect(rename.init?.method).toBe('POST');
    expect(rename.init?.headers).toMatchObject({ 'X-Kestrune-Token': TOKEN, 'Content-Type': 'application/json' });
    expect(JSON.parse(String(rename.init?.body))).toEqual({ id: 'a', title: 'Отчёт' });
    expect(status.init?.body).toBe('{}');
  });

  it('sends bytes as the body itself, the other arguments as ASCII JSON in a header, and reads the answer alike', async () => {
    const backend = fakeBackend({
      '/ipc/import_bytes': () => json({ ok: true, value: 'inbox/снимок "1".png' }),
      '/ipc/refused': () => json({ ok: false, error: 'Файл больше 64 МБ — приложите его кнопкой со скрепкой' }),
    });
    const bridge = bridgeFor(backend);
    const bytes = new Blob([new Uint8Array([0, 255, 10])]);
    const args = { name: 'снимок "1"\n😀.png' };

    await expect(bridge.invokeBytes('import_bytes', args, bytes)).resolves.toBe('inbox/снимок "1".png');
    const [sent] = backend.calls;
    expect(sent.init?.method).toBe('POST');
    expect(sent.init?.body).toBe(bytes);
    const head = sent.init?.headers as Record<string, string>;
    expect(head).toMatchObject({ 'X-Kestrune-Token': TOKEN, 'Content-Type': 'application/octet-stream' });
    expect(head['X-Kestrune-Args']).toMatch(/^[\x20-\x7e]+$/);
    expect(JSON.parse(head['X-Kestrune-Args'])).toEqual(args);

    await expect(bridge.invokeBytes('refused', {}, bytes)).rejects.toBe('Файл больше 64 МБ — приложите его кнопкой со скрепкой');
  });

  it.each([
    ['a failure envelope', () => json({ ok: false, error: 'команда пока недоступна: pick_folder' }), 'команда пока недоступна: pick_folder'],
    ['a refusal of the bridge', () => new Response('token required', { status: 403 }), 'token required'],
  ])('rejects with the plain text of %s', async (_name, answer, text) => {
    const bridge = bridgeFor(fakeBackend({ '/ipc/pick_folder': answer }));
    await expect(bridge.invoke('pick_folder')).rejects.toBe(text);
  });

  it('tells the refusal text of every failed command, and nothing of one that succeeded', async () => {
    const refusals: string[] = [];
    const backend = fakeBackend({
      '/ipc/agent_run': () => json({ ok: false, error: 'Рабочая папка Kestrune не выбрана или недоступна' }),
      '/ipc/get_status': () => json({ ok: true, value: {} }),
    });
    const bridge = createBridge({ fetch: backend.fetch, token: TOKEN, onRefusal: (text) => refusals.push(text) });
    bridges.push(bridge);
    await expect(bridge.invoke('agent_run', {})).rejects.toBe('Рабочая папка Kestrune не выбрана или недоступна');
    await bridge.invoke('get_status');
    expect(refusals).toEqual(['Рабочая папка Kestrune не выбрана или недоступна']);
  });

  it('reads an answer the same however its bytes are cut, inside a character or across a decode piece', async () => {
    // Values long enough to span several decode pieces, with two-byte letters at odd offsets.
    const values = [{ kind: 'user', text: 'я'.repeat(9000) }, 'x' + 'ё'.repeat(20000), 1, { s: 'конец' }];
    const list = `{"ok":true,"value":[\n${values.map((v) => JSON.stringify(v)).join(',\n')}\n]}`;
    const answers: [string, string][] = [
      ['a list one value a line', list],
      ['the same list after a byte-order mark', `\uFEFF${list}`],
      ['a list that leaves the shape after its first values', list.replace(',\n1,\n', ',1,\n')],
      ['an answer of one line', JSON.stringify({ ok: true, value: values })],
    ];
    for (const [name, text] of answers) {
      const bytes = encoder.encode(text);
      const expected = JSON.parse(text.replace(/^\uFEFF/, '')).value;
      for (const size of [13, 16385, bytes.length]) {
        const body = new ReadableStream<Uint8Array>({
          start(c) {
            for (let at = 0; at < bytes.length; at += size) c.enqueue(bytes.slice(at, at + size));
            c.close();
          },
        });
        const bridge = bridgeFor(fakeBackend({ '/ipc/session_log': () => new Response(body, { status: 200 }) }));
        expect(await bridge.invoke('session_log', { id: 's' }), `${name}, cut every ${size} bytes`).toEqual(expected);
      }
    }
    // A bad byte becomes a replacement character, as a whole-text reading makes it.
    const bad = new Uint8Array([...encoder.encode('{"ok":true,"value":[\n"a'), 0xff, ...encoder.encode('b"\n]}')]);
    const bridge = bridgeFor(fakeBackend({ '/ipc/x': () => new Response(bad, { status: 200 }) }));
    expect(await bridge.invoke('x')).toEqual(['a\uFFFDb']);
  });

  it("tells the caller the answer's size once its head has come, before the body is read", async () => {
    const heads: (number | null)[] = [];
    let body!: ReadableStreamDefaultController<Uint8Array>;
    const stream = new ReadableStream<Uint8Array>({ start: (c) => void (body = c) });
    const bridge = bridgeFor(
      fakeBackend({
        '/ipc/session_log': () => new Response(stream, { status: 200, headers: { 'Content-Length': '27' } }),
        '/ipc/x': () => json({ ok: true, value: 1 }),
      }),
    );
    const value = bridge.invoke('session_log', { id: 's' }, { onAnswer: (bytes) => heads.push(bytes) });
    await vi.waitFor(() => expect(heads).toEqual([27]));
    body.enqueue(encoder.encode('{"ok":true,"value":[\n1\n]}'));
    body.close();
    expect(await value).toEqual([1]);
    // A head without a usable length.
    await bridge.invoke('x', {}, { onAnswer: (bytes) => heads.push(bytes) });
    expect(heads).toEqual([27, null]);
  });

  it("hands a long list's last lines over once it has all come, and reads the whole after the caller lets it", async () => {
    const values = Array.from({ length: 4000 }, (_, i) => ({ kind: i % 7 === 0 ? 'user' : 'step', n: i, text: 'ж'.repeat(150 + (i % 50)) }));
    const list = `{"ok":true,"value":[\n${values.map((v) => JSON.stringify(v)).join(',\n')}\n]}`;
    const bytes = encoder.encode(list);
    expect(bytes.length).toBeGreaterThan(TAIL_MIN_BYTES);
    const answer = (size: number, length = true) => () =>
      new Response(
        new ReadableStream<Uint8Array>({
          start(c) {
            for (let at = 0; at < bytes.length; at += size) c.enqueue(bytes.slice(at, at + size));
            c.close();
          },
        }),
        { status: 200, headers: length ? { 'Content-Length': String(bytes.length) } : {} },
      );
    for (const size of [4093, 65536, bytes.length]) {
      const tails: string[][] = [];
      let letGo!: () => void;
      const gate = new Promise<void>((resolve) => (letGo = resolve));
      const bridge = bridgeFor(fakeBackend({ '/ipc/session_log': answer(size) }));
      const whole = bridge.invoke('session_log', { id: 's' }, { onTail: (lines) => (tails.push(lines), gate) });
      await vi.waitFor(() => expect(tails).toHaveLength(1));
      const tail = tails[0].map((line) => JSON.parse(line));
      // Whole lines from within the last TAIL_BYTES, the list's last value last.
      expect(tail, `cut every ${size} bytes`).toEqual(values.slice(values.length - tail.length));
      expect(encoder.encode(tails[0].join(',\n')).length).toBeLessThan(TAIL_BYTES);
      expect(encoder.encode(tails[0].join(',\n')).length).toBeGreaterThan(TAIL_BYTES - 1000);
      // Far more turns of the event loop than reading the whole takes once it is let go.
      const state = settled(whole);
      for (let turn = 0; turn < 50; turn++) await new Promise((r) => setTimeout(r, 0));
      expect(state.done).toBe(false);
      letGo();
      expect(await whole).toEqual(values);
    }
    // No tail without a length to judge by, for a short list, or for an answer that is no such list.
    const short = `{"ok":true,"value":[\n${values.slice(0, 100).map((v) => JSON.stringify(v)).join(',\n')}\n]}`;
    const other = JSON.stringify({ ok: true, value: 'ё'.repeat(TAIL_MIN_BYTES) });
    const failure = JSON.stringify({ ok: false, error: 'я'.repeat(TAIL_MIN_BYTES) });
    const sized = (text: string) => () => new Response(text, { status: 200, headers: { 'Content-Length': String(encoder.encode(text).length) } });
    const onTail = vi.fn(() => Promise.resolve());
    const bridge = bridgeFor(
      fakeBackend({ '/ipc/a': answer(65536, false), '/ipc/b': sized(short), '/ipc/c': sized(other), '/ipc/d': sized(failure) }),
    );
    expect(await bridge.invoke('a', {}, { onTail })).toEqual(values);
    expect(await bridge.invoke('b', {}, { onTail })).toEqual(values.slice(0, 100));
    expect(await bridge.invoke('c', {}, { onTail })).toBe('ё'.repeat(TAIL_MIN_BYTES));
    await expect(bridge.invoke('d', {}, { onTail })).rejects.toBe('я'.repeat(TAIL_MIN_BYTES));
    expect(onTail).not.toHaveBeenCalled();
  });

  it("rejects a request that reaches no program with the caller's words, never the browser's", async () => {
    const reach: boolean[] = [];
    const bridge = createBridge({
      fetch: fakeBackend().fetch,
      token: TOKEN,
      onReach: (r) => reach.push(r),
      unreachableText: () => 'Kestrune не запущен',
    });
    bridges.push(bridge);
    await expect(bridge.invoke('get_status')).rejects.toBe('Kestrune не запущен');
    expect(reach).toEqual([false]);
  });
});

describe('listen', () => {
  it('resolves once the stream said ready, on one stream shared by all listeners', async () => {
    const backend = fakeBackend();
    const bridge = bridgeFor(backend);
    const statuses: unknown[] = [];
    const agents: unknown[] = [];
    const first = bridge.listen('status', (p) => statuses.push(p));
    const second = bridge.listen('agent', (p) => agents.push(p));
    const firstState = settled(first);
    await vi.waitFor(() => expect(backend.streams).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 5));
    expect(firstState.done).toBe(false);

    backend.send('event: ready\ndata: {}\n\n');
    await Promise.all([first, second]);
    backend.send('event: status\ndata: {"n":1}\n\nevent: agent\ndata: {"kind":"text"}\n\n: keep-alive\n\n');
    await vi.waitFor(() => expect(statuses).toEqual([{ n: 1 }]));
    expect(agents).toEqual([{ kind: 'text' }]);

    // Registered after ready: resolves at once, on the same stream.
    await bridge.listen('status', () => {});
    expect(backend.calls.filter((c) => c.url === '/events')).toHaveLength(1);
    expect(backend.calls[0].init?.headers).toMatchObject({ 'X-Kestrune-Token': TOKEN });
  });

  it('stops delivering after unlisten, and one failing listener does not stop the others', async () => {
    const backend = fakeBackend();
    const bridge = bridgeFor(backend);
    const kept: unknown[] = [];
    const dropped: unknown[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const pending = Promise.all([
      bridge.listen('status', () => {
        throw new Error('broken listener');
      }),
      bridge.listen('status', (p) => kept.push(p)),
      bridge.listen('status', (p) => dropped.push(p)),
    ]);
    await vi.waitFor(() => expect(backend.streams).toHaveLength(1));
    backend.send('event: ready\ndata: {}\n\n');
    const [, , unlistenDropped] = await within(pending, 'the three listeners to be registered');

    backend.send('event: status\ndata: 1\n\n');
    await vi.waitFor(() => expect(kept).toEqual([1]));
    unlistenDropped();
    backend.send('event: status\ndata: 2\n\n');
    await vi.waitFor(() => expect(kept).toEqual([1, 2]));
    expect(dropped).toEqual([1]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it('reconnects when the stream ends and keeps its listeners', async () => {
    const backend = fakeBackend();
    const bridge = bridgeFor(backend);
    const got: unknown[] = [];
    const registered = bridge.listen('status', (p) => got.push(p));
    await vi.waitFor(() => expect(backend.streams).toHaveLength(1));
    backend.send('event: ready\ndata: {}\n\nevent: status\ndata: "before"\n\n');
    await registered;
    await vi.waitFor(() => expect(got).toEqual(['before']));

    backend.streams[0].close();
    await vi.waitFor(() => expect(backend.streams).toHaveLength(2));
    // A listener registered while the new stream is not ready yet waits for its ready frame.
    const late = bridge.listen('agent', () => {});
    const lateState = settled(late);
    await new Promise((r) => setTimeout(r, 5));
    expect(lateState.done).toBe(false);
    backend.send('event: ready\ndata: {}\n\nevent: status\ndata: "after"\n\n');
    await late;
    await vi.waitFor(() => expect(got).toEqual(['before', 'after']));
  });

  it('tells when the program cannot be reached and when its stream is live again', async () => {
    const backend = fakeBackend();
    let gone = false;
    const reach: boolean[] = [];
    const fetch = async (url: string, init?: RequestInit) => {
      if (gone) throw new TypeError('Failed to fetch');
      return backend.fetch(url, init);
    };
    const bridge = createBridge({ fetch, token: TOKEN, reconnectDelay: () => 0, onReach: (r) => reach.push(r) });
    bridges.push(bridge);
    const registered = bridge.listen('status', () => {});
    await vi.waitFor(() => expect(backend.streams).toHaveLength(1));
    backend.send('event: ready\ndata: {}\n\n');
    await registered;
    expect(reach).toEqual([true]);

    // The program ends: its stream is cut and nothing answers any more.
    gone = true;
    backend.streams[0].error(new TypeError('network error'));
    await vi.waitFor(() => expect(reach).toEqual([true, false]));

    // It answers again (the same address): the stream is live and the page told so.
    gone = false;
    await vi.waitFor(() => expect(backend.streams).toHaveLength(2));
    backend.send('event: ready\ndata: {}\n\n');
    await vi.waitFor(() => expect(reach).toEqual([true, false, true]));
  });

  it('rejects waiting listeners with the refusal text when the stream is refused', async () => {
    const backend = fakeBackend();
    backend.refuseEvents(new Response('token required', { status: 403 }));
    const bridge = bridgeFor(backend);
    await expect(bridge.listen('status', () => {})).rejects.toBe('token required');
  });
});

describe('asset addresses', () => {
  it('joins the base read at start with the encoded path', async () => {
    const backend = fakeBackend({ '/bootstrap': () => json({ asset_base: 'http://127.0.0.1:4242/f00d/' }) });
    const bridge = bridgeFor(backend);
    await bridge.init();
    expect(backend.calls[0].init?.headers).toMatchObject({ 'X-Kestrune-Token': TOKEN });
    expect(bridge.toAssetUrl('/home/me/Отчёт 1.png')).toBe(
      'http://127.0.0.1:4242/f00d//home/me/%D0%9E%D1%82%D1%87%D1%91%D1%82%201.png',
    );
  });

  it('fails the start with the refusal text', async () => {
    const bridge = bridgeFor(fakeBackend({ '/bootstrap': () => new Response('token required', { status: 403 }) }));
    await expect(bridge.init()).rejects.toBe('token required');
  });

  it.each([
    ['/home/u/a.png', '/home/u/a.png'],
    ['/home/u/a b#c?d%e.html', '/home/u/a%20b%23c%3Fd%25e.html'],
    ['/srv//data/', '/srv/data'],
  ])('%s is encoded as %s', (path, encoded) => {
    expect(encodeAssetPath(path)).toBe(encoded);
  });
});

describe('token', () => {
  it('an address without any token fails the start as a refused token, without asking', async () => {
    const backend = fakeBackend({ '/bootstrap': () => json({ asset_base: 'http://127.0.0.1:4242/f00d/' }) });
    const bridge = createBridge({ fetch: backend.fetch, token: '' });
    bridges.push(bridge);
    await expect(bridge.init()).rejects.toBe('token required');
    expect(backend.calls).toEqual([]);
  });

  it.each([
    ['#token=abc123', 'abc123'],
    ['#token=abc123&x=1', 'abc123'],
    ['', ''],
    ['#other=1', ''],
  ])('fragment %j gives %j', (hash, token) => {
    expect(tokenFromFragment(hash)).toBe(token);
  });
});
