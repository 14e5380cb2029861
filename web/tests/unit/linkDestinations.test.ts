import type { Root } from 'mdast';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { visit } from 'unist-util-visit';
import { describe, expect, it } from 'vitest';
import { keepLinkBackslashes } from '../../src/content/linkDestinations';

function urls(text: string): string[] {
  const tree = unified().use(remarkParse).use(remarkGfm).parse(text) as Root;
  keepLinkBackslashes(tree, text);
  const out: string[] = [];
  visit(tree, (node) => {
    if (node.type === 'link' || node.type === 'image' || node.type === 'definition') out.push(node.url);
  });
  return out;
}

// A target keeps a backslash's pair as written; Markdown's other escapes still hold, and a target
// read otherwise than the parser read it keeps the parser's reading.
describe('link targets as the model wrote them', () => {
  it.each([
    ['[x](a\\\\b.txt)', ['a\\\\b.txt']],
    ['[x](a\\xFF.txt)', ['a\\xFF.txt']],
    ['[x](a\\(1\\)\\\\.txt "заголовок")', ['a(1)\\\\.txt']],
    ['[**жирный** `код`](d\\\\e.md)', ['d\\\\e.md']],
    ['![рис [1]](p\\\\q.png)', ['p\\\\q.png']],
    ['[a ](b\\\\c.md) и [d](e\\\\f.md)', ['b\\\\c.md', 'e\\\\f.md']],
    ['[x](<a b\\\\c.md>)', ['a b\\\\c.md']],
    ['[x](<a\\>b\\\\c.md>)', ['a>b\\\\c.md']],
    ['[x][r]\n\n[r]: q\\\\r.txt "t"\n', ['q\\\\r.txt']],
    ['[x](\n  a\\\\b.md\n)', ['a\\\\b.md']],
    // Read otherwise (an entity): the parser's reading stays.
    ['[x](a&amp;b\\\\c.md)', ['a&b\\c.md']],
    // No backslash: nothing to keep.
    ['[x](a%20b.md)', ['a%20b.md']],
    ['<https://example.org/a\\b>', ['https://example.org/a\\b']],
  ])('%j → %j', (text, want) => {
    expect(urls(text)).toEqual(want);
  });
});
