// A fake OpenAI-style chat provider on 127.0.0.1 for the browser suite and the feed benchmark.
// POST /v1/chat/completions answers the next scripted reply as a server-sent-event stream in the
// real wire format (role chunk, content deltas, tool-call deltas split across chunks, the finish
// chunk, a usage chunk with empty choices, "data: [DONE]"); every request body is recorded.
// GET /v1/models lists the models it serves. POST /v1/kestrune/onboarding stands for the
// platform's onboarding assistant: it answers the next scripted JSON reply, and records each
// request's parsed body with its Authorization header.
//
//   const chat = await startFakeChat();
//   chat.push(textReply('Привет'));
//   provider.base_url = chat.baseUrl;   // http://127.0.0.1:PORT/v1
//   ... chat.requests[0].messages ...
//   chat.pushOnboarding(onboardingReply('Чем вы занимаетесь?'));
//   ... chat.onboardingRequests[0].body.history, chat.onboardingRequests[0].authorization ...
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
 * before. Returns { frames, delay }. With `hold`, the stream stops after the last piece of text
 * and finishes only once `release()` of the returned reply is called (or the server closes): a
 * test that acts while the answer is still running does not depend on how fast the machine is.
 */
export function textReply(text, { size = 3, delay = 15, hold = false } = {}) {
  const parts = pieces(text, size);
  let release = () => {};
  const released = hold ? new Promise((resolve) => (release = resolve)) : null;
  return {
    delay,
    holdAt: hold ? parts.length + 1 : -1,
    released,
    release: () => release(),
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

/**
 * An answer of the onboarding assistant: `message`, the `recommended` skill ids and `ready` (move
 * on to the skills). `status` other than 200 answers that status with an error body instead.
 */
export function onboardingReply(message, { recommended = [], ready = false, status = 200 } = {}) {
  return status === 200
    ? { status, body: { message, recommended, ready } }
    : { status, body: { error: { message: `status ${status}` } } };
}

export async function startFakeChat() {
  const queue = [];
  const requests = [];
  const waiters = [];
  const onboardingQueue = [];
  const onboardingRequests = [];
  let onboardingFallback = onboardingReply('Расскажите подробнее о своей работе.');
  const sockets = new Set();
  const held = new Set(); // replies whose stream waits for release()
  let fallback = textReply('Готово.', { delay: 0 });
  // GET /v1/models answers these, as OpenAI-style servers list their models.
  let models = [
    { id: 'fake-model', object: 'model', owned_by: 'test', context_length: 131072 },
    { id: 'fake-small', object: 'model', owned_by: 'test' },
  ];

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: models }));
        return;
      }
      if (req.method === 'POST' && req.url === '/v1/kestrune/onboarding') {
        let parsed = null;
        try {
          parsed = JSON.parse(body);
        } catch {
          // Recorded as null: a test that reads it fails on its own.
        }
        onboardingRequests.push({ body: parsed, authorization: req.headers.authorization ?? null });
        for (const w of waiters.splice(0)) w();
        const reply = onboardingQueue.length > 0 ? onboardingQueue.shift() : onboardingFallback;
        res.writeHead(reply.status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(reply.body));
        return;
      }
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
      for (const [index, f] of reply.frames.entries()) {
        if (closed) return;
        if (index === reply.holdAt) {
          held.add(reply);
          await reply.released;
          held.delete(reply);
          if (closed) return;
        }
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
    /** The onboarding assistant's requests as { body (parsed), authorization (header or null) }. */
    onboardingRequests,
    /** Queues the answer of the next onboarding request (see `onboardingReply`). */
    pushOnboarding(reply) {
      onboardingQueue.push(reply);
    },
    /** The onboarding answer used when nothing is queued. */
    setOnboardingDefault(reply) {
      onboardingFallback = reply;
    },
    /** Replaces the entries that GET /v1/models lists. */
    setModels(list) {
      models = list;
    },
    /** The answer used when nothing is queued. */
    setDefault(reply) {
      fallback = reply;
    },
    /** Resolves once at least `n` chat requests have arrived. */
    async waitForRequests(n, timeout = 60000) {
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
      for (const reply of held) reply.release();
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
