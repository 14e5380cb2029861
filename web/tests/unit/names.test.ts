import { describe, expect, it } from 'vitest';
import { readableName, terminalPath, type NamePart } from '../../src/names';

/** Parts as one line: a mark in ⟦⟧, letters not composed in ‹›, the tag as [NFD]. */
function drawn(parts: NamePart[]): string {
  return parts
    .map((p) =>
      p.kind === 'mark' ? `⟦${p.text}⟧` : p.kind === 'unnormal' ? `‹${p.text}›` : p.kind === 'nfd' ? `[${p.text}]` : p.text,
    )
    .join('');
}

const read = (shown: string) => drawn(readableName(shown).parts);

describe('readableName', () => {
  it.each([
    // name as the program shows it, what a person reads (marks, decomposed letters and the tag apart)
    ['report.md', 'report.md'],
    ['Отчёт за май.txt', 'Отчёт за май.txt'],
    ['Отче\\xCC\\x88т за маи\\xCC\\x86.txt', 'Отч‹е\u0308›т за ма‹и\u0306›.txt[NFD]'],
    ['caf\u00e9.md', 'caf\u00e9.md'],
    ['cafe\\xCC\\x81.md', 'caf‹e\u0301›.md[NFD]'],
    ['twin.txt', 'twin.txt'],
    ['twin.txt\\x20', 'twin.txt⟦␣⟧'],
    ['\\x20notes.txt', '⟦␣⟧notes.txt'],
    ['a  b.txt', 'a  b.txt'],
    ['bad\\xFFname.txt', 'bad⟦\\xFF⟧name.txt'],
    ['a\\\\b', 'a\\b'],
    ['pdf\\xE2\\x80\\x8B', 'pdf⟦U+200B⟧'],
    ['a\\xE2\\x80\\xAEtxt.exe', 'a⟦U+202E⟧txt.exe'],
    ['line\\x0Abreak', 'line⟦U+000A⟧break'],
    ['nb\u00a0sp.txt', 'nb⟦U+00A0⟧sp.txt'],
    ['end\\xC2\\xA0', 'end⟦U+00A0⟧'],
    ['\\xE2\\x84\\xAA.txt', '‹\u212a›.txt[NFD]'],
    ['\\xCC\\x81x', '⟦◌\u0301⟧x'],
    ['docs/Отче\\xCC\\x88т.md', 'docs/Отч‹е\u0308›т.md[NFD]'],
    ['proj\\x20/a.txt', 'proj⟦␣⟧/a.txt'],
  ])('%s reads %s', (shown, expected) => {
    expect(read(shown)).toBe(expected);
  });

  it('keeps twins apart on screen', () => {
    const twins: [string, string][] = [
      ['caf\u00e9.md', 'cafe\\xCC\\x81.md'],
      ['twin.txt', 'twin.txt\\x20'],
      ['a b', 'a\u00a0b'],
      // Two decompositions of one name: which letter is apart shows.
      ['Отче\\xCC\\x88т за май', 'Отчёт за маи\\xCC\\x86'],
      ['pdf', 'pdf\\xE2\\x80\\x8B'],
      ['K.txt', '\\xE2\\x84\\xAA.txt'],
      ['a\\\\b', 'a/b'],
    ];
    for (const [a, b] of twins) expect(read(a), `${a} | ${b}`).not.toBe(read(b));
  });

  it('says the tag and the marks in plain text too', () => {
    expect(readableName('cafe\\xCC\\x81.md').text).toBe('cafe\u0301.md [NFD]');
    expect(readableName('twin.txt\\x20').text).toBe('twin.txt␣');
    const nfd = readableName('e\\xCC\\x81').parts.find((p) => p.kind === 'nfd');
    expect(nfd?.kind === 'nfd' && nfd.title).toMatch(/разложенной форме/);
  });
});

describe('terminalPath', () => {
  it.each([
    ['/home/u/work/report.md', '/home/u/work/report.md', false],
    ['/home/u/work/cafe\\xCC\\x81.md', '/home/u/work/cafe\u0301.md', false],
    ['/home/u/work/twin.txt\\x20', '/home/u/work/twin.txt ', false],
    ['/w/a\\\\b.txt', '/w/a\\b.txt', false],
    ['/w/bad\\xFFname.txt', "$'/w/bad\\xFFname.txt'", true],
    ["/w/it's\\xFF", "$'/w/it\\'s\\xFF'", true],
    ['/w/a\\\\b\\xFE', "$'/w/a\\\\b\\xFE'", true],
    ['/w/line\\x0Abreak', "$'/w/line\\x0Abreak'", true],
  ])('%s', (shown, path, quoted) => {
    expect(terminalPath(shown)).toEqual({ path, quoted });
  });
});
