import { describe, expect, it } from 'vitest';
import { EventStreamParser, ListLines, listTailLines, unwrapEnvelope, type StreamFrame } from '../../src/eventStream';

const encoder = new TextEncoder();

function feedInChunks(bytes: Uint8Array, cuts: number[]): StreamFrame[] {
  const parser = new EventStreamParser();
  const frames: StreamFrame[] = [];
  let start = 0;
  for (const cut of [...cuts, bytes.length]) {
    frames.push(...parser.pushBytes(bytes.subarray(start, cut)));
    start = cut;
  }
  return frames;
}

// What the back-end sends: the ready frame, a keep-alive comment, events whose payloads carry
// multi-byte UTF-8 (Cyrillic, an emoji), with LF and CR LF line ends.
const stream =
  'event: ready\ndata: {}\n\n' +
  ': keep-alive\n\n' +
  'event: status\ndata: {"config":{"workspace":"/home/пользователь/Проекты"}}\n\n' +
  'event: agent\r\ndata: {"kind":"text","text":"готово 🎉"}\r\n\r\n' +
  'event: update_progress\ndata: {"done":1,"total":null}\n\n';

const expected: StreamFrame[] = [
  { event: 'ready', data: '{}' },
  { event: 'status', data: '{"config":{"workspace":"/home/пользователь/Проекты"}}' },
  { event: 'agent', data: '{"kind":"text","text":"готово 🎉"}' },
  { event: 'update_progress', data: '{"done":1,"total":null}' },
];

describe('event stream framing', () => {
  it('reads the whole stream in one chunk', () => {
    expect(feedInChunks(encoder.encode(stream), [])).toEqual(expected);
  });

  it('gives the same frames wherever one cut splits the bytes', () => {
    const bytes = encoder.encode(stream);
    for (let cut = 0; cut <= bytes.length; cut++) {
      expect(feedInChunks(bytes, [cut]), `cut at byte ${cut}`).toEqual(expected);
    }
  });

  it('gives the same frames when the stream arrives byte by byte', () => {
    const bytes = encoder.encode(stream);
    const cuts = Array.from({ length: bytes.length - 1 }, (_, i) => i + 1);
    expect(feedInChunks(bytes, cuts)).toEqual(expected);
  });

  it('keeps a frame back until its blank line arrives', () => {
    const parser = new EventStreamParser();
    expect(parser.pushText('event: status\ndata: {"a":1}\n')).toEqual([]);
    expect(parser.pushText('\n')).toEqual([{ event: 'status', data: '{"a":1}' }]);
  });

  it.each([
    ['lone CR line ends', 'event: x\rdata: 1\r\r', [{ event: 'x', data: '1' }]],
    ['CR LF split across chunks', ['event: x\r', '\ndata: 1\r', '\n\r', '\n'], [{ event: 'x', data: '1' }]],
    ['several data lines joined by LF', 'event: x\ndata: a\ndata: b\n\n', [{ event: 'x', data: 'a\nb' }]],
    ['no space after the colon', 'event:x\ndata:1\n\n', [{ event: 'x', data: '1' }]],
    ['only one leading space is dropped', 'event: x\ndata:  1\n\n', [{ event: 'x', data: ' 1' }]],
    ['comments between fields', 'event: x\n: ping\ndata: 1\n\n', [{ event: 'x', data: '1' }]],
    ['unknown fields ignored', 'id: 7\nretry: 10\nevent: x\ndata: 1\n\n', [{ event: 'x', data: '1' }]],
    ['blank lines alone make no frame', '\n\n\n: c\n\n', []],
    ['data without a name is a message', 'data: 1\n\n', [{ event: 'message', data: '1' }]],
  ])('%s', (_name, input, frames) => {
    const parser = new EventStreamParser();
    const got = ([] as string[]).concat(input).flatMap((chunk) => parser.pushText(chunk));
    expect(got).toEqual(frames);
  });
});

describe('command answers', () => {
  it.each([
    [200, '{"ok":true,"value":{"a":[1,2]}}', { a: [1, 2] }],
    [200, '{"ok":true,"value":null}', null],
    [200, '{"ok":true}', null],
    [200, '{"ok":true,"value":"текст"}', 'текст'],
  ])('HTTP %i %s resolves with its value', (status, body, value) => {
    expect(unwrapEnvelope(status, body)).toEqual(value);
  });

  it.each([
    [200, '{"ok":false,"error":"команда пока недоступна: pick_folder"}', 'команда пока недоступна: pick_folder'],
    [200, '{"ok":false,"error":"Command nope not found"}', 'Command nope not found'],
    [200, '{"ok":false,"error":""}', ''],
    [403, 'token required', 'token required'],
    [500, '', 'HTTP 500'],
    [200, '<html>', 'invalid answer: <html>'],
    [200, '[1]', 'invalid answer: [1]'],
  ])('HTTP %i %s rejects with the plain text', (status, body, text) => {
    let thrown: unknown;
    try {
      unwrapEnvelope(status, body);
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toBe(text);
  });
});

describe('a list answer read one value a line', () => {
  /** The text fed in pieces of `size` characters (0: whole); what the reader makes of it. */
  function read(text: string, size: number): unknown[] | null {
    const lines = new ListLines();
    const step = size === 0 ? text.length : size;
    for (let i = 0; i < text.length; i += step) lines.push(text.slice(i, i + step));
    return lines.values();
  }

  // As the back-end writes a session's log: each stored line as it stands, commas and brackets in
  // strings, Cyrillic, white space and a CR around a value.
  const values = [
    '{"kind":"user","event_id":"p:1","text":"привет, [мир]\\n}"}',
    '  {"kind":"spaced"}  \r',
    '7',
    '{"kind":"run_end","reason":"error","review":[],"interrupted":true}',
  ];
  const answer = `{"ok":true,"value":[\n${values.join(',\n')}\n]}`;

  it('gives what parsing the whole answer gives, however the text is cut', () => {
    const whole = unwrapEnvelope(200, answer);
    for (const size of [1, 2, 7, 64, 0]) expect(read(answer, size)).toEqual(whole);
  });

  it.each([
    ['an error', '{"ok":false,"error":"нет доступа"}'],
    ['an empty list', '{"ok":true,"value":[]}'],
    ['a list on one line', '{"ok":true,"value":[1,2]}'],
    ['a missing comma', '{"ok":true,"value":[\n1\n2\n]}'],
    ['a comma after the last value', '{"ok":true,"value":[\n1,\n2,\n]}'],
    ['two values on one line', '{"ok":true,"value":[\n1, 2\n]}'],
    ['a value over two lines', '{"ok":true,"value":[\n{"a":\n1}\n]}'],
    ['a line that is no JSON', '{"ok":true,"value":[\n1,\n{oops}\n]}'],
    ['text after the end', '{"ok":true,"value":[\n1\n]}\nx'],
    ['no end', '{"ok":true,"value":[\n1,\n2'],
    ['white space in the head', '{"ok": true, "value":[\n1\n]}'],
  ])('leaves %s to the whole-text reading', (_name, text) => {
    for (const size of [1, 7, 0]) expect(read(text, size)).toBeNull();
  });

  it.each([
    ['from the middle of a line', answer.slice(answer.indexOf('"text"')), values.slice(1)],
    ['from the start (the head is no value)', answer, values],
    ['from a line break', answer.slice(answer.indexOf('\n', 25)), values.slice(1)],
    ['with only the end whole', answer.slice(-4), null],
    ['without the end', answer.slice(0, -1), null],
    ['with a comma after the last value', '…x,\n1,\n2,\n]}', null],
    ['with a missing comma', '…x,\n1\n2\n]}', null],
    ['of an error', '{"ok":false,\n"error":"нет"}', null],
  ])("takes the values of a list answer's last lines %s", (_name, text, expected) => {
    expect(listTailLines(text)).toEqual(expected);
  });
});
