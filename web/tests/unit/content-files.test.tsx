import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), toAssetUrl: (path: string) => `http://127.0.0.1:9/t${path}` };
});

import { invoke } from '../../src/bridge';
import { FileContextMenu, menuPlacement, useFileMenu, type FileMenu } from '../../src/content/FileContextMenu';
import { FileViewer, fileName, isAudio, isImage, isTextFile, isVideo } from '../../src/content/FileViewer';
import { ProjectNamesContext, projectNames } from '../../src/feed/projectNames';

// Commands answer from this table; a missing one fails with its own name.
let answers: Record<string, (args: Record<string, unknown>) => unknown>;

// The program's own window, where the desktop opens files; a suite without a window says so.
beforeEach(() => {
  window.location.hash = '#window=native';
});
afterEach(() => {
  window.location.hash = '';
});

beforeEach(() => {
  answers = {};
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    const answer = answers[cmd];
    if (!answer) throw `нет команды ${cmd}`;
    return answer(args ?? {});
  });
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const flush = () => act(async () => {});

describe('file kinds', () => {
  it.each([
    ['REPORT.PNG', 'image'],
    ['a/b/photo.jpeg', 'image'],
    ['icon.svg', 'image'],
    ['clip.M4V', 'video'],
    ['song.flac', 'audio'],
    ['page.html', 'text'],
    ['conf.yml', 'text'],
    ['notes.markdown', 'none'],
    ['png', 'none'],
    ['archive.png.zip', 'none'],
    // Read from the name without the white space it ends with, as it is or as the program escapes it.
    ['twin.txt\\x20', 'text'],
    ['twin.txt ', 'text'],
    ['d/notes.md\\x09\\x20', 'text'],
    ['pic.png\\xC2\\xA0', 'image'],
    ['clip.mp4\\xE3\\x80\\x80', 'video'],
    ['\\x20song.mp3', 'audio'],
    ['pic.png\\xFF', 'none'],
    ['pic.png\\\\x20', 'none'],
    ['a.txt/\\x20', 'none'],
  ])('%s is %s', (rel, kind) => {
    const found = isImage(rel) ? 'image' : isVideo(rel) ? 'video' : isAudio(rel) ? 'audio' : isTextFile(rel) ? 'text' : 'none';
    expect(found).toBe(kind);
  });

  it.each([
    ['a/b/c.txt', 'c.txt'],
    ['c.txt', 'c.txt'],
    ['dir/', 'dir/'],
    ['d/\\x20notes.txt', '\\x20notes.txt'],
    ['back\\\\slash.txt', 'back\\\\slash.txt'],
  ])('names %s as %s', (rel, name) => expect(fileName(rel)).toBe(name));
});

describe('context menu placement', () => {
  it.each([
    // x, y, window width, height → left, top
    [100, 100, 1000, 800, 100, 100],
    [995, 795, 1000, 800, 730, 600],
    [0, 0, 1000, 800, 8, 8],
    [3, 790, 1000, 800, 8, 600],
    [990, 2, 1000, 800, 730, 8],
    [50, 50, 200, 150, 8, 8],
  ])('a right-click at (%s, %s) in %sx%s opens at (%s, %s)', (x, y, w, h, left, top) => {
    expect(menuPlacement(x, y, w, h)).toEqual({ left, top });
  });
});

function MenuHost({ onView }: { onView: (menu: FileMenu) => void }) {
  const files = useFileMenu('s1');
  return (
    <div>
      <span onContextMenu={(e) => files.open(e, 'out/a.txt')}>файл</span>
      <span onContextMenu={(e) => files.open(e, 'old/b.txt', '@legacy')}>старый</span>
      <FileContextMenu menu={files.menu} onClose={files.close} onView={onView} />
    </div>
  );
}

describe('FileContextMenu', () => {
  const menu = () => document.querySelector('.ctx-menu') as HTMLElement | null;
  const item = (text: string) => screen.getByRole('menuitem', { name: text });

  it('opens at the pointer with the host scope or the given one and offers four items', () => {
    const onView = vi.fn();
    render(<MenuHost onView={onView} />);
    const opened = fireEvent.contextMenu(screen.getByText('файл'), { clientX: 40, clientY: 50 });
    expect(opened).toBe(false); // the native menu is prevented
    expect(menu()!.style.left).toBe('40px');
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual([
      'Открыть в просмотрщике',
      'Открыть в браузере',
      'Открыть в приложении по умолчанию',
      'Показать в папке',
    ]);
    fireEvent.click(item('Открыть в просмотрщике'));
    expect(onView).toHaveBeenCalledWith({ x: 40, y: 50, rel: 'out/a.txt', scope: 's1' });
    expect(menu()).toBeNull();

    fireEvent.contextMenu(screen.getByText('старый'), { clientX: 1, clientY: 1 });
    fireEvent.click(item('Открыть в просмотрщике'));
    expect(onView).toHaveBeenLastCalledWith(expect.objectContaining({ rel: 'old/b.txt', scope: '@legacy' }));
  });

  it('closes after a command succeeds and keeps its error text when one fails', async () => {
    answers.file_open = () => null;
    render(<MenuHost onView={() => {}} />);
    fireEvent.contextMenu(screen.getByText('файл'));
    fireEvent.click(item('Показать в папке'));
    await flush();
    expect(menu()!.querySelector('.err')?.textContent).toBe('нет команды file_reveal');
    expect(vi.mocked(invoke)).toHaveBeenLastCalledWith('file_reveal', { rel: 'out/a.txt', scope: 's1' });

    // A new menu starts without the old error.
    fireEvent.contextMenu(screen.getByText('старый'));
    expect(menu()!.querySelector('.err')).toBeNull();

    fireEvent.click(item('Открыть в приложении по умолчанию'));
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenLastCalledWith('file_open', { rel: 'old/b.txt', scope: '@legacy' });
    expect(menu()).toBeNull();
  });

  it.each([
    ['a click elsewhere', () => fireEvent.click(document.body)],
    ['a right-click elsewhere', () => fireEvent.contextMenu(document.body)],
    ['a scroll inside an inner area', () => fireEvent.scroll(screen.getByText('файл'))],
    ['the loss of focus', () => fireEvent.blur(window)],
    ['Escape', () => fireEvent.keyDown(document.body, { key: 'Escape' })],
  ])('closes on %s', (_name, act) => {
    render(<MenuHost onView={() => {}} />);
    fireEvent.contextMenu(screen.getByText('файл'));
    expect(menu()).not.toBeNull();
    act();
    expect(menu()).toBeNull();
  });

  it('stays open on a click or right-click inside it', () => {
    render(<MenuHost onView={() => {}} />);
    fireEvent.contextMenu(screen.getByText('файл'));
    fireEvent.click(menu()!);
    expect(fireEvent.contextMenu(menu()!)).toBe(false);
    expect(menu()).not.toBeNull();
  });
});

describe('FileViewer', () => {
  const body = () => document.querySelector('.viewer-body') as HTMLElement;

  it('shows an image through the preview address', async () => {
    answers.file_abs = ({ rel }) => `/home/me/work/${rel as string}`;
    render(<FileViewer rel="out/REPORT.PNG" scope="s1" onClose={() => {}} />);
    expect(body().textContent).toBe('Загрузка…');
    await flush();
    const img = body().querySelector('img')!;
    expect(img.getAttribute('src')).toBe('http://127.0.0.1:9/t/home/me/work/out/REPORT.PNG');
    expect(img.alt).toBe('REPORT.PNG');
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_abs', { rel: 'out/REPORT.PNG', scope: 's1' });
  });

  // The head names the file once, then the folder it lies in: a connected folder by its name.
  it.each([
    ['notes.md', 'notes.md', ''],
    ['docs/2026/notes.md', 'notes.md', 'docs/2026'],
    ['@projects/p-4afebfb828fe9cb522893668/docs/notes.md', 'notes.md', 'Проект/docs'],
    ['@projects/p-4afebfb828fe9cb522893668/notes.md', 'notes.md', 'Проект'],
  ])('the head of %s shows %s once and the folder %j', async (rel, name, folder) => {
    answers.file_text = () => 'текст';
    const names = projectNames(new Map([['p-4afebfb828fe9cb522893668', '/home/me/Проект']]));
    render(
      <ProjectNamesContext.Provider value={names}>
        <FileViewer rel={rel} scope="s1" onClose={() => {}} />
      </ProjectNamesContext.Provider>,
    );
    await flush();
    const head = document.querySelector('.viewer-head') as HTMLElement;
    expect(head.querySelector('.viewer-name')?.textContent).toBe(name);
    expect(head.querySelector('.viewer-where')?.textContent).toBe(folder);
    expect(head.textContent!.split(name).length - 1).toBe(1);
    expect(head.textContent).not.toContain('@projects');
    expect(head.querySelector('.viewer-where')?.getAttribute('title') ?? '').toBe(
      folder === '' ? '' : `${folder}/${name}`,
    );
    // The file is still asked for by the path the program knows.
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_text', { rel, scope: 's1' });
  });

  // abs is in the same shown form as the address: it names exactly the entry, whatever its name.
  it('previews the media of a listed name that is not UTF-8 by the program\'s own abs of it', async () => {
    answers.file_abs = () => '/home/me/work/out/pic\\xFF.png\\x20';
    render(<FileViewer rel={'out/pic\\xFF.png\\x20'} scope="s1" listed onClose={() => {}} />);
    await flush();
    expect(body().querySelector('img')!.getAttribute('src')).toBe('http://127.0.0.1:9/t/home/me/work/out/pic\\xFF.png\\x20');
  });

  it('shows an HTML file as its source', async () => {
    answers.file_text = () => '<h1>hi</h1>';
    render(<FileViewer rel="page.html" scope={null} onClose={() => {}} />);
    await flush();
    expect(body().querySelector('pre.viewer-text')?.textContent).toBe('<h1>hi</h1>');
    expect(body().querySelector('h1')).toBeNull();
  });

  it('has no built-in view for an unknown kind', async () => {
    render(<FileViewer rel="notes.markdown" scope="s1" onClose={() => {}} />);
    await flush();
    expect(body().textContent).toBe('Встроенного просмотра для этого типа нет — откройте файл в приложении по умолчанию.');
    expect(invoke).not.toHaveBeenCalled();
  });

  it('shows the text of a failing command', async () => {
    answers.file_text = () => {
      throw 'Файл больше 512 КБ — откройте его в приложении по умолчанию';
    };
    render(<FileViewer rel="big.log" scope="s1" onClose={() => {}} />);
    await flush();
    expect(body().querySelector('.err')?.textContent).toBe('Файл больше 512 КБ — откройте его в приложении по умолчанию');
  });

  it('drops an answer that arrives after it moved to another file', async () => {
    let late: (v: string) => void = () => {};
    answers.file_text = ({ rel }) => (rel === 'a.txt' ? new Promise((resolve) => (late = resolve)) : 'второй');
    const { rerender } = render(<FileViewer rel="a.txt" scope="s1" onClose={() => {}} />);
    rerender(<FileViewer rel="b.txt" scope="s1" onClose={() => {}} />);
    await flush();
    await act(async () => late('первый'));
    expect(body().textContent).toBe('второй');
  });

  it('closes on Escape, on the backdrop and on its button, but not on a click inside', () => {
    const onClose = vi.fn();
    render(<FileViewer rel="x.bin" scope="s1" onClose={onClose} />);
    fireEvent.click(body());
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.modal-bg')!);
    fireEvent.click(screen.getByTitle('Закрыть (Esc)'));
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it('ignores failures of its foot buttons', async () => {
    render(<FileViewer rel="x.bin" scope="s1" onClose={() => {}} />);
    fireEvent.click(screen.getByText('Показать в папке'));
    await flush();
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('file_reveal', { rel: 'x.bin', scope: 's1' });
    expect(document.querySelector('.viewer .err')).toBeNull();
  });
});

describe('FileContextMenu without a window', () => {
  beforeEach(() => {
    window.location.hash = '#token=t';
  });

  it('offers the viewer and a new tab of this browser, nothing the desktop would have to open', async () => {
    answers.file_abs = ({ rel }) => `/home/me/work/${rel as string}`;
    const opened = vi.spyOn(window, 'open').mockImplementation(() => null);
    render(<MenuHost onView={() => {}} />);
    fireEvent.contextMenu(screen.getByText('файл'), { clientX: 40, clientY: 50 });
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Открыть в просмотрщике', 'Открыть в новой вкладке']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Открыть в новой вкладке' }));
    await flush();
    expect(opened).toHaveBeenCalledWith('http://127.0.0.1:9/t/home/me/work/out/a.txt', '_blank', 'noopener');
    expect(document.querySelector('.ctx-menu')).toBeNull();
    opened.mockRestore();
  });
});

describe('FileViewer without a window', () => {
  beforeEach(() => {
    window.location.hash = '#token=t';
  });

  it('offers the file in a new tab and its path to copy, never the desktop', async () => {
    answers.file_abs = ({ rel }) => `/home/me/work/${rel as string}`;
    render(<FileViewer rel="out/отчёт.docx" scope="s1" onClose={() => {}} />);
    await flush();
    expect(document.querySelector('.viewer-body')!.textContent).toBe(
      'Встроенного просмотра для этого типа нет — откройте файл в новой вкладке браузера или скопируйте его путь.',
    );
    for (const name of ['В браузере', 'Приложение по умолчанию', 'Показать в папке']) expect(screen.queryByText(name)).toBeNull();
    const tab = screen.getByRole('link', { name: 'В новой вкладке' });
    expect(tab.getAttribute('href')).toBe('http://127.0.0.1:9/t/home/me/work/out/отчёт.docx');
    expect(tab.getAttribute('target')).toBe('_blank');
    fireEvent.click(screen.getByRole('button', { name: 'Где лежит файл' }));
    const field = screen.getByRole('textbox', { name: 'Путь' }) as HTMLInputElement;
    expect(field.value).toBe('/home/me/work/out/отчёт.docx');
    expect(document.activeElement).toBe(field);
    // Escape closes the path first, then the viewer.
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('textbox', { name: 'Путь' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'отчёт.docx' })).toBeDefined();
    expect(vi.mocked(invoke).mock.calls.map(([cmd]) => cmd)).toEqual(['file_abs']);
  });
});
