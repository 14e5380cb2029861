// The file menu and the file viewer from the keyboard: the menu takes the focus and moves it with
// the arrow keys, the viewer holds Tab inside itself, and both give the focus back when they go.

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(), toAssetUrl: (path: string) => `http://127.0.0.1:9/t${path}` };
});

import { invoke } from '../../src/bridge';
import { FileContextMenu, menuPlacement, useFileMenu, type FileMenu } from '../../src/content/FileContextMenu';
import { FileViewer } from '../../src/content/FileViewer';
import { Drawer } from '../../src/review/Drawer';

beforeEach(() => {
  vi.mocked(invoke).mockImplementation(async () => 'текст');
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const flush = () => act(async () => {});
const menuItems = () => screen.getAllByRole('menuitem') as HTMLElement[];
const key = (name: string, shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: name, shiftKey });

/** A file button with its menu and viewer, inside a drawer when `inDrawer`, as the review list has it. */
function Host({ inDrawer = false, onDrawerClose = () => {} }: { inDrawer?: boolean; onDrawerClose?: () => void }) {
  const files = useFileMenu('s1');
  const [viewed, setViewed] = useState<FileMenu | null>(null);
  const content = (
    <>
      <button type="button" onContextMenu={(e) => files.open(e, 'out/a.txt')}>
        a.txt
      </button>
      <button type="button">другая</button>
    </>
  );
  return (
    <>
      {inDrawer ? (
        <Drawer title="Файлы на проверке" onClose={onDrawerClose}>
          {content}
        </Drawer>
      ) : (
        content
      )}
      <FileContextMenu menu={files.menu} onClose={files.close} onView={setViewed} />
      {viewed && <FileViewer rel={viewed.rel} scope={viewed.scope} onClose={() => setViewed(null)} />}
    </>
  );
}

function openMenuFromKeyboard() {
  const file = screen.getByRole('button', { name: 'a.txt' });
  file.focus();
  // The menu key: a context menu event without a pointer position.
  fireEvent.contextMenu(file);
  return file;
}

describe('the file menu from the keyboard', () => {
  // In the program's window, with its four items.
  beforeEach(() => {
    window.location.hash = '#window=native';
  });
  afterEach(() => {
    window.location.hash = '';
  });

  it('takes the focus and moves it with the arrow keys, Home and End, wrapping at both ends', () => {
    render(<Host />);
    openMenuFromKeyboard();
    const items = menuItems();
    const focused = () => items.indexOf(document.activeElement as HTMLElement);
    expect(focused()).toBe(0);
    const moves: [string, number][] = [
      ['ArrowDown', 1],
      ['ArrowDown', 2],
      ['End', 3],
      ['ArrowDown', 0],
      ['ArrowUp', 3],
      ['ArrowUp', 2],
      ['Home', 0],
    ];
    for (const [name, index] of moves) {
      key(name);
      expect([name, focused()]).toEqual([name, index]);
    }
  });

  it.each([
    ['Escape', 'Escape'],
    ['Tab', 'Tab'],
  ])('%s closes it and gives the focus back to the file, inside a drawer too, which stays open', (_name, name) => {
    const drawerClosed = vi.fn();
    render(<Host inDrawer onDrawerClose={drawerClosed} />);
    const file = openMenuFromKeyboard();
    key('ArrowDown');
    key(name);
    expect(document.querySelector('.ctx-menu')).toBeNull();
    expect(document.activeElement).toBe(file);
    expect(drawerClosed).not.toHaveBeenCalled();
  });

  it('opens under the element when the event carries no pointer position', () => {
    render(<Host />);
    const file = screen.getByRole('button', { name: 'a.txt' });
    file.getBoundingClientRect = () => ({ left: 120, top: 40, right: 180, bottom: 64, width: 60, height: 24, x: 120, y: 40, toJSON: () => ({}) });
    fireEvent.contextMenu(file);
    const box = document.querySelector('.ctx-menu') as HTMLElement;
    expect([box.style.left, box.style.top]).toEqual(['120px', '64px']);
  });
});

describe('context menu placement with its drawn size', () => {
  it.each([
    // x, y, window width and height, drawn width and height → left, top
    [995, 795, 1000, 800, 0, 0, 730, 600],
    [995, 795, 1000, 800, 250, 160, 730, 600],
    // A menu wider than 262 px keeps 8 px from the right edge instead of touching it.
    [995, 100, 1000, 800, 300, 160, 692, 100],
    [100, 100, 1000, 800, 300, 160, 100, 100],
    // Taller with its error line: it keeps 8 px from the bottom.
    [100, 795, 1000, 800, 250, 260, 100, 532],
    [50, 50, 200, 150, 300, 260, 8, 8],
  ])('at (%s, %s) in %sx%s, drawn %sx%s, it opens at (%s, %s)', (x, y, w, h, width, height, left, top) => {
    expect(menuPlacement(x, y, w, h, width, height)).toEqual({ left, top });
  });
});

describe('the file viewer as a modal dialog', () => {
  // In the program's window, where its last control is "Показать в папке".
  beforeEach(() => {
    window.location.hash = '#window=native';
  });
  afterEach(() => {
    window.location.hash = '';
  });

  it('takes the focus, keeps Tab among its controls and gives the focus back when it closes', async () => {
    render(<Host />);
    const file = openMenuFromKeyboard();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Открыть в просмотрщике' }));
    await flush();
    const viewer = screen.getByRole('dialog', { name: 'a.txt' });
    expect(document.activeElement).toBe(viewer);

    const close = screen.getByTitle('Закрыть (Esc)');
    const last = screen.getByRole('button', { name: 'Показать в папке' });
    key('Tab');
    expect(document.activeElement).toBe(close);
    key('Tab', true);
    expect(document.activeElement).toBe(last);
    key('Tab');
    expect(document.activeElement).toBe(close);

    // A focus that strayed outside (a click on the page behind) comes back in with Tab.
    screen.getByRole('button', { name: 'другая' }).focus();
    key('Tab');
    expect(document.activeElement).toBe(close);

    key('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(file);
  });

  it('above a drawer, Tab and Escape belong to the viewer alone', async () => {
    const drawerClosed = vi.fn();
    render(<Host inDrawer onDrawerClose={drawerClosed} />);
    openMenuFromKeyboard();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Открыть в просмотрщике' }));
    await flush();
    const last = screen.getByRole('button', { name: 'Показать в папке' });
    last.focus();
    key('Tab');
    expect(document.activeElement).toBe(screen.getByTitle('Закрыть (Esc)'));
    key('Escape');
    expect(screen.queryByRole('dialog', { name: 'a.txt' })).toBeNull();
    expect(drawerClosed).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog', { name: 'Файлы на проверке' })).toBeTruthy();
  });
});
