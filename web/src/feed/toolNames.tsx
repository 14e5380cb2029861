// The names in a file tool's card as a person reads them. The model writes and the tools answer every
// name and path in the program's lossless form (names.ts): a card showed `Новыи\xCC\x86 проект/*.txt`
// where the folder reads "Новый проект" with its NFD tag everywhere else. Only what is a name is read so: a
// pattern of grep and the text of a file stay as they are.

import type { ReactNode } from 'react';
import { ReadableName } from '../content/ReadableName';
import { useShownPath } from './projectNames';

/** The arguments of each file tool that hold a name, a path or a glob of them. */
const NAME_ARGS: Record<string, readonly string[]> = {
  list: ['path'],
  read: ['path'],
  write: ['path'],
  edit: ['path'],
  delete: ['path'],
  glob: ['pattern'],
  grep: ['include'],
};

/** True when `key` of `tool`'s arguments holds a name. */
export function isNameArg(tool: string, key: string): boolean {
  return Object.hasOwn(NAME_ARGS, tool) && NAME_ARGS[tool].includes(key);
}

/** A piece of a tool's text: as it stands, or a name in the lossless form. */
export type TextPiece = string | { name: string };

// A name the answer quotes in its own sentences («…»), as refusals and notes do.
const QUOTED = /«([^«»\n]*)»/g;

function quotedNames(line: string, out: TextPiece[]) {
  let at = 0;
  for (const m of line.matchAll(QUOTED)) {
    out.push(line.slice(at, m.index + 1), { name: m[1] }, '»');
    at = m.index + m[0].length;
  }
  out.push(line.slice(at));
}

/**
 * A file tool's answer in pieces: the names it lists (glob's paths, list's entries, grep's files) and
 * those it quotes, apart from the rest. The text of a file (read's answer, grep's matched lines) is
 * never taken for names.
 */
export function outputPieces(tool: string, output: string, failed: boolean): TextPiece[] {
  if (!Object.hasOwn(NAME_ARGS, tool)) return [output];
  if (tool === 'read' && !failed) return [output];
  const out: TextPiece[] = [];
  output.split('\n').forEach((line, k) => {
    if (k > 0) out.push('\n');
    let m: RegExpMatchArray | null;
    if (failed || line.startsWith('…')) quotedNames(line, out);
    else if (tool === 'glob' && line !== '') out.push({ name: line });
    else if (tool === 'list' && (m = line.match(/^([^/]+)(\/.*)$/)) !== null) out.push({ name: m[1] }, m[2]);
    else if (tool === 'list' && (m = line.match(/^(.*)( {2}\([^()]*\).*)$/)) !== null) out.push({ name: m[1] }, m[2]);
    else if (tool === 'grep' && (m = line.match(/^(.*?)(:\d+: .*)$/s)) !== null) out.push({ name: m[1] }, m[2]);
    else quotedNames(line, out);
  });
  return out.filter((p) => p !== '');
}

/**
 * Pieces drawn: names as a person reads them, the rest as it stands; a connected folder's id in
 * either by the folder's name.
 */
export function Pieces({ pieces }: { pieces: readonly TextPiece[] }): ReactNode {
  const shown = useShownPath();
  return pieces.map((p, i) => (typeof p === 'string' ? shown(p) : <ReadableName key={i} address={p.name} />));
}

/**
 * A tool's arguments as indented JSON, with the names among them read: `"path": "Новый проект"`
 * with the marks of what cannot be seen drawn apart, the rest as JSON writes it.
 */
export function argsPieces(tool: string, args: unknown): TextPiece[] {
  if (typeof args !== 'object' || args === null || Array.isArray(args)) return [JSON.stringify(args, null, 2)];
  const entries = Object.entries(args as Record<string, unknown>);
  const out: TextPiece[] = ['{'];
  entries.forEach(([key, value], k) => {
    out.push(`\n  ${JSON.stringify(key)}: `);
    if (typeof value === 'string' && isNameArg(tool, key)) out.push('"', { name: value }, '"');
    else out.push(JSON.stringify(value, null, 2).replaceAll('\n', '\n  '));
    if (k < entries.length - 1) out.push(',');
  });
  out.push(entries.length > 0 ? '\n}' : '}');
  return out;
}
