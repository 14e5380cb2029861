import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { MarkdownView } from '../../src/content/MarkdownView';

afterEach(cleanup);

const view = (content: string) => render(<MarkdownView content={content} />).container.firstElementChild as HTMLElement;

describe('MarkdownView', () => {
  it('draws the text in a say markdown block', () => {
    const block = view('**жирный**');
    expect(block.className).toBe('say markdown');
    expect(block.querySelector('strong')?.textContent).toBe('жирный');
  });

  it.each([
    ['[x](javascript:alert(1))', 'x'],
    ['[файл](file:///etc/passwd)', 'файл'],
    ['[data](data:text/html,hi)', 'data'],
    ['[пусто]()', 'пусто'],
  ])('draws %s as plain text', (md, text) => {
    const block = view(md);
    expect(block.querySelector('a')).toBeNull();
    expect(block.textContent).toBe(text);
  });

  it.each([
    ['[док](docs/a.md)', 'docs/a.md'],
    ['[сайт](https://example.org/x?y=1)', 'https://example.org/x?y=1'],
    ['[почта](mailto:me@example.org)', 'mailto:me@example.org'],
    ['см. www.example.org', 'http://www.example.org'],
  ])('keeps %s as a link that opens a new browsing context', (md, href) => {
    const link = view(md).querySelector('a')!;
    expect(link.getAttribute('href')).toBe(href);
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
  });

  it('drops inline HTML tags but keeps the text between them', () => {
    const block = view('a <b onclick="x()">жирный</b> c <script>alert(1)</script>');
    expect(block.querySelector('b, script')).toBeNull();
    expect(block.textContent).toContain('a жирный c');
    expect(block.innerHTML).not.toContain('&lt;');
  });

  it('drops an HTML block whole', () => {
    const block = view('до\n\n<div class="x">\nвнутри\n</div>\n\nпосле');
    expect(block.querySelector('div')).toBeNull();
    expect(block.textContent).not.toContain('внутри');
    expect(block.textContent).toContain('после');
  });

  it('wraps every table in a focusable scroll region', () => {
    const block = view('| a | b |\n|---|---|\n| 1 | 2 |');
    const region = block.querySelector('table')!.parentElement!;
    expect(region.className).toBe('markdown-table');
    expect(region.getAttribute('role')).toBe('region');
    expect(region.getAttribute('aria-label')).toBe('Таблица в ответе');
    expect(region.tabIndex).toBe(0);
  });

  it('reads strikethrough with one or two tildes, task lists and footnotes', () => {
    const block = view('~a~ ~~b~~\n\n- [x] done\n\nтекст[^1]\n\n[^1]: сноска');
    expect([...block.querySelectorAll('del')].map((d) => d.textContent)).toEqual(['a', 'b']);
    expect(block.querySelector('li.task-list-item input[type=checkbox]')).not.toBeNull();
    expect(block.textContent).toContain('сноска');
  });

  it('never loads an image from another origin', () => {
    const block = view('![график](https://tracker.example/p.png) ![x](//tracker.example/q.png)');
    expect(block.querySelector('img')).toBeNull();
    const links = [...block.querySelectorAll('a')];
    expect(links.map((a) => a.textContent)).toEqual(['график', 'x']);
    expect(links[0].getAttribute('target')).toBe('_blank');
  });

  it('shows an image whose address the filter refused as its alternative text', () => {
    const block = view('![схема](javascript:alert(1))');
    expect(block.querySelector('img, a')).toBeNull();
    expect(block.textContent).toBe('схема');
  });

  it('loads an image from the page itself', () => {
    expect(view('![a](img/a.png)').querySelector('img')?.getAttribute('src')).toBe('img/a.png');
  });
});
