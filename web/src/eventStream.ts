// Framing of the back-end's event stream (text/event-stream): `event: NAME` and `data: JSON`
// lines, a blank line ends a frame, lines starting with ":" are comments (keep-alives).
// Chunks from the network may split a frame, a line, a CR LF pair or a UTF-8 sequence anywhere.

import { takeUnits } from './text';

export interface StreamFrame {
  event: string;
  data: string;
}

export class EventStreamParser {
  private decoder = new TextDecoder('utf-8');
  private pending = '';
  private skipLineFeed = false;
  private eventName = '';
  private dataLines: string[] = [];
  private sawField = false;

  /** Feeds raw bytes; answers the frames completed by them, in order. */
  pushBytes(chunk: Uint8Array): StreamFrame[] {
    return this.pushText(this.decoder.decode(chunk, { stream: true }));
  }

  /** Feeds decoded text; answers the frames completed by it, in order. */
  pushText(text: string): StreamFrame[] {
    const frames: StreamFrame[] = [];
    let input = text;
    // A CR that ended the previous chunk may be the first half of CR LF.
    if (this.skipLineFeed && input.length > 0) {
      this.skipLineFeed = false;
      if (input[0] === '\n') input = input.slice(1);
    }
    const buffer = this.pending + input;
    let start = 0;
    for (let i = 0; i < buffer.length; i++) {
      const c = buffer[i];
      if (c !== '\n' && c !== '\r') continue;
      this.takeLine(buffer.slice(start, i), frames);
      if (c === '\r') {
        if (i + 1 < buffer.length) {
          if (buffer[i + 1] === '\n') i++;
        } else {
          this.skipLineFeed = true;
        }
      }
      start = i + 1;
    }
    this.pending = buffer.slice(start);
    return frames;
  }

  private takeLine(line: string, frames: StreamFrame[]): void {
    if (line === '') {
      if (this.sawField) frames.push({ event: this.eventName || 'message', data: this.dataLines.join('\n') });
      this.eventName = '';
      this.dataLines = [];
      this.sawField = false;
      return;
    }
    if (line[0] === ':') return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value[0] === ' ') value = value.slice(1);
    if (field === 'event') {
      this.eventName = value;
      this.sawField = true;
    } else if (field === 'data') {
      this.dataLines.push(value);
      this.sawField = true;
    }
  }
}

export type Envelope = { ok: true; value: unknown } | { ok: false; error: string };

/**
 * Reads a command's answer: the value of `{"ok":true,"value":V}`, or throws the error text of
 * `{"ok":false,"error":"TEXT"}` as a plain string. Anything else (a refusal by the bridge, a
 * body that is not an envelope) throws a string that says what came back.
 */
export function unwrapEnvelope(httpStatus: number, body: string): unknown {
  if (httpStatus !== 200) throw body.trim() !== '' ? body : `HTTP ${httpStatus}`;
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    throw `invalid answer: ${takeUnits(body, 200)}`;
  }
  if (parsed !== null && typeof parsed === 'object' && 'ok' in parsed) {
    const envelope = parsed as Record<string, unknown>;
    if (envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
    if (envelope.ok === false) {
      const error = envelope.error;
      throw typeof error === 'string' ? error : JSON.stringify(error ?? null);
    }
  }
  throw `invalid answer: ${takeUnits(body, 200)}`;
}

const LIST_HEAD = '{"ok":true,"value":[';
const LIST_END = ']}';

/**
 * Reads a list answer that comes one value a line — `{"ok":true,"value":[`, then each value on a
 * line of its own with a comma after all but the last, then `]}` — value by value as its text
 * arrives, so that parsing a long list (a session's log) overlaps its transfer. `values()` gives
 * the list only when the whole text had exactly that shape and every value parsed, which is then
 * what parsing the whole text would give; otherwise null, and the caller unwraps the whole text as
 * usual (an error, an empty list "[]", any other answer).
 */
export class ListLines {
  private state: 'head' | 'values' | 'end' | 'off' = 'head';
  private seen = ''; // the start of the text, while the head is checked
  private rest: string[] = []; // the unfinished line
  private comma = false; // the last value's line ended with a comma
  private readonly list: unknown[] = [];

  push(text: string): void {
    if (this.state === 'off' || text === '') return;
    if (this.state === 'head') {
      this.seen += text.slice(0, LIST_HEAD.length + 1);
      const want = `${LIST_HEAD}\n`;
      const n = Math.min(this.seen.length, want.length);
      if (this.seen.slice(0, n) !== want.slice(0, n)) {
        this.off();
        return;
      }
    }
    let start = 0;
    for (let nl = text.indexOf('\n'); nl >= 0; nl = text.indexOf('\n', start)) {
      const piece = text.slice(start, nl);
      const line = this.rest.length > 0 ? this.rest.join('') + piece : piece;
      this.rest = [];
      if (!this.line(line)) return;
      start = nl + 1;
    }
    if (start < text.length) this.rest.push(text.slice(start));
  }

  values(): unknown[] | null {
    if (this.state === 'end' && this.rest.length === 0) return this.list;
    // The envelope's "}" follows the list's "]" without a line break.
    if (this.state === 'values' && this.rest.join('') === LIST_END && this.list.length > 0 && !this.comma) return this.list;
    return null;
  }

  private off(): false {
    this.state = 'off';
    this.rest = [];
    this.list.length = 0;
    return false;
  }

  /** Takes one whole line; false once the text has left the shape. */
  private line(line: string): boolean {
    if (this.state === 'head') {
      if (line !== LIST_HEAD) return this.off();
      this.state = 'values';
      return true;
    }
    if (this.state !== 'values') return this.off();
    if (line === LIST_END) {
      if (this.list.length === 0 || this.comma) return this.off();
      this.state = 'end';
      return true;
    }
    if (this.list.length > 0 && !this.comma) return this.off();
    this.comma = line.endsWith(',');
    try {
      this.list.push(JSON.parse(this.comma ? line.slice(0, -1) : line));
    } catch {
      return this.off();
    }
    return true;
  }
}

/**
 * The value texts of the whole lines at the end of a list answer of the shape ListLines reads, from
 * `text`, the answer's last bytes decoded: its first line, which may be cut or be the answer's head,
 * is left out. Null when the end does not have that shape. The values are not parsed, nor is the
 * rest of the answer checked: the whole is read as usual afterwards.
 */
export function listTailLines(text: string): string[] | null {
  const lines = text.slice(text.indexOf('\n') + 1).split('\n');
  if (lines.pop() !== LIST_END || lines.length === 0) return null;
  const values: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const last = i === lines.length - 1;
    if (line.endsWith(',') === last) return null;
    values.push(last ? line : line.slice(0, -1));
  }
  return values;
}
