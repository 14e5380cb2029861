import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { programTexts, setReached } from '../../src/connection';
import { ProgramGone } from '../../src/ProgramGone';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  act(() => setReached(true));
  cleanup();
});

describe('how the page says to start the program again', () => {
  it('names the headless start in a browser, and nothing else', () => {
    const t = programTexts(false);
    expect(t.notRunningBody).toBe(
      'Программа завершилась, и эта страница больше с ней не связана. Чтобы продолжить, запустите Kestrune снова ' +
        '(kestrune --headless) и откройте новый адрес, который он напечатает.',
    );
    for (const text of Object.values(t)) expect(text).not.toMatch(/scripts\/run/);
  });

  it('names no command in the program’s own window', () => {
    const t = programTexts(true);
    expect(t.notRunningBody).toBe(
      'Программа завершилась, и эта страница больше с ней не связана. Чтобы продолжить, запустите Kestrune снова.',
    );
    for (const text of Object.values(t)) expect(text).not.toMatch(/scripts\/run|--headless|адрес/);
  });
});

describe('the notice over the page once the program has ended', () => {
  it('is a modal dialog that holds the focus, and typing reaches nothing behind it', () => {
    render(
      <>
        <textarea aria-label="Задача" defaultValue="черновик" />
        <ProgramGone />
      </>,
    );
    const composer = screen.getByLabelText('Задача') as HTMLTextAreaElement;
    composer.focus();
    expect(document.querySelector('.program-gone')).toBeNull();
    act(() => setReached(false));
    const dialog = document.querySelector('dialog.program-gone') as HTMLDialogElement;
    expect(dialog.open).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(dialog.querySelector('code')!.textContent).toBe('kestrune --headless');
    // Escape does not close it, and Tab stays inside.
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(dialog.open).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(composer.value).toBe('черновик');

    act(() => setReached(true));
    expect(document.querySelector('.program-gone')).toBeNull();
  });
});
