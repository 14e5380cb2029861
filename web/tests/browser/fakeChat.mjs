// A fake OpenAI-style chat provider on 127.0.0.1 for the browser suite and the feed benchmark.
// POST /v1/chat/completions answers the next scripted reply as a server-sent-event stream in the
// real wire format (role chunk, content deltas, tool-call deltas split across chunks, the finish
// chunk, a usage chunk with empty choices, "data: [DONE]"); every request body is recorded.
//
//   const chat = await startFakeChat();
//   chat.push(textReply('Привет'));
//   provider.base_url = chat.baseUrl;   // http://127.0.0.1:PORT/v1
//   ... chat.requests[0].messages ...
//   await chat.close();

import http from 'node:http';

function chunk(delta, finishReason = null) {
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion.chunk',
    created: 1700000000,
    model: 'fake-model',
    choices: [{ index: 0, delta, finish_reason: finishReason }],
  };
}

function usageChunk(prompt, completion) {
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion.chunk',
    choices: [],
    usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion },
  };
}

const frame = (value) => `data: ${JSON.stringify(value)}\n\n`;
const DONE = 'data: [DONE]\n\n';

/** Cuts a text into pieces of `n` code points (never inside a surrogate pair). */
function pieces(text, n) {
  const chars = [...text];
  const out = [];
  for (let i = 0; i < chars.length; i += n) out.push(chars.slice(i, i + n).join(''));
  return out;
}

/**
 * A text answer: the text in pieces of `size` characters, each sent `delay` ms after the one
 * before. Returns { frames, delay }.
 */
export function textReply(text, { size = 3, delay = 15 } = {}) {
  const parts = pieces(text, size);
  return {
    delay,
    frames: [
      frame(chunk({ role: 'assistant', content: '' })),
      ...parts.map((p) => frame(chunk({ content: p }))),
      frame(chunk({}, 'stop')),
      frame(usageChunk(10, parts.length)),
      DONE,
    ],
  };
}

/**
 * Tool calls: optional text first, then each call's id and name with the first half of its
 * arguments, and a second chunk with the rest; finish "tool_calls".
 * `calls`: [{ id, name, args }] with `args` an object or a JSON text.
 */
export function toolReply(calls, { text = '', delay = 15 } = {}) {
  const frames = [frame(chunk({ role: 'assistant', content: text }))];
  calls.forEach((call, index) => {
    const args = typeof call.args === 'string' ? call.args : JSON.stringify(call.args);
    const half = Math.floor(args.length / 2);
    frames.push(
      frame(
        chunk({
          tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: args.slice(0, half) } }],
        }),
      ),
    );
    frames.push(frame(chunk({ tool_calls: [{ index, function: { arguments: args.slice(half) } }] })));
  });
  frames.push(frame(chunk({}, 'tool_calls')), frame(usageChunk(10, 5)), DONE);
  return { delay, frames };
}

export async function startFakeChat() {
  const queue = [];
  const requests = [];
  const waiters = [];
  const sockets = new Set();
  let fallback = textReply('Готово.', { delay: 0 });

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no route ${req.method} ${req.url}` } }));
        return;
      }
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {
        // Recorded as null: a test that reads it fails on its own.
      }
      requests.push(parsed);
      for (const w of waiters.splice(0)) w();
      const reply = queue.length > 0 ? queue.shift() : fallback;
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.socket?.setNoDelay(true);
      let closed = false;
      res.on('close', () => (closed = true));
      for (const f of reply.frames) {
        if (closed) return;
        if (reply.delay > 0) await new Promise((r) => setTimeout(r, reply.delay));
        res.write(f);
      }
      res.end();
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    /** Bodies of the chat requests, parsed, in arrival order. */
    requests,
    /** Queues the answer of the next chat request. */
    push(reply) {
      queue.push(reply);
    },
    /** The answer used when nothing is queued. */
    setDefault(reply) {
      fallback = reply;
    },
    /** Resolves once at least `n` chat requests have arrived. */
    async waitForRequests(n, timeout = 10000) {
      const deadline = Date.now() + timeout;
      while (requests.length < n) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`only ${requests.length} of ${n} chat requests arrived`);
        await new Promise((resolve) => {
          const t = setTimeout(resolve, left);
          waiters.push(() => {
            clearTimeout(t);
            resolve();
          });
        });
      }
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
