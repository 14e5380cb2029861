import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { addressBytes, addressOfText, pathForms, readableName, type NamePart } from '../../src/names';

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

  it('says the tag and the marks in plain text too, each mark in ‹›', () => {
    expect(readableName('cafe\\xCC\\x81.md').text).toBe('cafe\u0301.md ‹NFD›');
    expect(readableName('twin.txt\\x20').text).toBe('twin.txt‹␣›');
    expect(readableName('bad\\xFFname').text).toBe('bad‹\\xFF›name');
    const nfd = readableName('e\\xCC\\x81').parts.find((p) => p.kind === 'nfd');
    expect(nfd?.kind === 'nfd' && nfd.title).toMatch(/разложенной форме/);
  });

  it('reads differently in plain text for names that differ, the marks spelt out literally included', () => {
    const names = [
      'a\\xFF', // the byte FF
      'a\\\\xFF', // the text a\xFF
      'proj\\x20', // an end space
      'proj␣', // the sign ␣
      'plan\\xE2\\x80\\x8B.txt', // a zero-width space
      'planU+200B.txt', // the text U+200B
      'plan‹U+200B›.txt', // the text with the brackets of a mark
      'cafe\\xCC\\x81', // decomposed
      'cafe\\xCC\\x81 ‹NFD›', // ... and a name spelt with the tag
      'café ‹NFD›',
      'café',
    ];
    const texts = names.map((n) => readableName(n).text);
    expect(new Set(texts).size, texts.join(' | ')).toBe(names.length);
  });

  it('reads a name given as its own text (the folder chooser) as the same name given as an address', () => {
    expect(readableName(addressOfText('a\\b ')).text).toBe('a\\b‹␣›');
    expect(Array.from(addressBytes(addressOfText('a\\xFF')))).toEqual(Array.from(new TextEncoder().encode('a\\xFF')));
  });
});

/** What bash hands a program for `form` pasted as the one argument of a command. */
function bashReads(form: string): number[] {
  return Array.from(execFileSync('bash', ['-c', `printf '%s\\0' ${form}`]));
}

describe('pathForms', () => {
  it.each([
    // address, the form for a terminal, how it is quoted (null: as it is), whether a file manager can take it
    ['/home/u/work/report.md', '/home/u/work/report.md', null, true],
    ['/home/u/Отчёт_2024.md', '/home/u/Отчёт_2024.md', null, true],
    ['/w/twin.txt\\x20', "'/w/twin.txt '", 'quotes', true],
    ['/w/a b/c  d.txt', "'/w/a b/c  d.txt'", 'quotes', true],
    ["/w/it's.txt", "'/w/it'\\''s.txt'", 'quotes', true],
    ['/w/"q".txt', `'/w/"q".txt'`, 'quotes', true],
    ['/w/a\\\\b.txt', "'/w/a\\b.txt'", 'quotes', true],
    ['/w/$HOME*?[x]{a,b}~;|&<>`.txt', "'/w/$HOME*?[x]{a,b}~;|&<>`.txt'", 'quotes', true],
    ['/w/plan\\xE2\\x80\\x8B.txt', "$'/w/plan\\xE2\\x80\\x8B.txt'", 'escapes', true],
    ['/w/line\\x0Abreak', "$'/w/line\\x0Abreak'", 'escapes', false],
    ['/w/tab\\x09', "$'/w/tab\\x09'", 'escapes', false],
    ['/w/bad\\xFFname.txt', "$'/w/bad\\xFFname.txt'", 'escapes', false],
    ["/w/it's\\xFF", "$'/w/it\\'s\\xFF'", 'escapes', false],
    ['/w/a\\\\b\\xFE', "$'/w/a\\\\b\\xFE'", 'escapes', false],
    ['/w/cafe\\xCC\\x81.md', "$'/w/cafe\\xCC\\x81.md'", 'escapes', true],
    ['/w/wow!\\xFF', "$'/w/wow\\x21\\xFF'", 'escapes', false],
    ['/w/nb\u00a0sp', "$'/w/nb\\xC2\\xA0sp'", 'escapes', true],
  ] as const)('%s', (address, terminal, quoted, manager) => {
    const forms = pathForms(address);
    expect(forms.terminal).toBe(terminal);
    expect(forms.quoted).toBe(quoted);
    expect(forms.manager !== null).toBe(manager);
    // A shell reads the form back as one argument with exactly the entry's bytes.
    const raw = Array.from(addressBytes(address));
    expect(bashReads(forms.terminal)).toEqual([...raw, 0]);
    // A file manager's form is the path's own text.
    if (forms.manager !== null) expect(Array.from(new TextEncoder().encode(forms.manager))).toEqual(raw);
  });
});
