import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn() };
});

import { invoke } from '../../src/bridge';
import { WidgetFrame, frameHeight, widgetTheme } from '../../src/content/WidgetFrame';

beforeEach(() => {
  vi.mocked(invoke).mockResolvedValue(null);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.clearAllMocks();
  document.documentElement.removeAttribute('data-theme');
});

function mount(props: Partial<Parameters<typeof WidgetFrame>[0]> = {}) {
  const onFollowup = vi.fn();
  const view = render(<WidgetFrame src="about:blank" rel="out/w.html" onFollowup={onFollowup} {...props} />);
  const frame = view.container.querySelector('iframe')!;
  return { ...view, frame, onFollowup };
}

function post(source: MessageEventSource | null, data: unknown) {
  act(() => {
    window.dispatchEvent(new MessageEvent('message', { data, source }));
  });
}

describe('WidgetFrame', () => {
  it('is sandboxed without the same-origin right', () => {
    const { frame } = mount();
    expect(frame.className).toBe('widget-frame');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-popups allow-forms');
    expect(frame.title).toBe('out/w.html');
    expect(frame.style.height).toBe('360px');
  });

  it.each([
    [10, 160],
    [5000, 3000],
    [200.2, 201],
    [160, 160],
    ['300', null],
    [Number.NaN, null],
    [undefined, null],
  ])('takes height %s as %s', (value, expected) => {
    expect(frameHeight(value)).toBe(expected);
  });

  it('follows the heights its own frame reports and ignores text heights', () => {
    const { frame } = mount();
    post(frame.contentWindow, { type: 'iframe:height', height: 200.2 });
    expect(frame.style.height).toBe('201px');
    post(frame.contentWindow, { type: 'iframe:height', height: '300' });
    expect(frame.style.height).toBe('201px');
    post(frame.contentWindow, { type: 'iframe:height', height: 10 });
    expect(frame.style.height).toBe('160px');
  });

  it('ignores messages from another frame or from the page itself', () => {
    const { frame, onFollowup } = mount();
    const other = document.createElement('iframe');
    document.body.appendChild(other);
    for (const source of [other.contentWindow, window, null]) {
      post(source, { type: 'iframe:height', height: 900 });
      post(source, { type: 'input:prompt:submit', text: 'abc' });
      post(source, { type: 'kestrune:open', url: 'https://example.org' });
    }
    other.remove();
    expect(frame.style.height).toBe('360px');
    expect(onFollowup).not.toHaveBeenCalled();
    expect(invoke).not.toHaveBeenCalled();
  });

  it('hands a trimmed follow-up text to the host and drops blank ones', () => {
    const { frame, onFollowup } = mount();
    post(frame.contentWindow, { type: 'input:prompt:submit', text: '   \n ' });
    post(frame.contentWindow, { type: 'input:prompt:submit', text: 5 });
    post(frame.contentWindow, null);
    post(frame.contentWindow, 'input:prompt:submit');
    expect(onFollowup).not.toHaveBeenCalled();
    post(frame.contentWindow, { type: 'input:prompt:submit', text: ' abc ' });
    // The widget's file goes along, so the composer can say where the text came from.
    expect(onFollowup.mock.calls).toEqual([['abc', 'out/w.html']]);
    // A widget never starts a run by itself.
    expect(invoke).not.toHaveBeenCalled();
  });

  it('uses the callback the host gives at the moment, and drops the text while there is none', () => {
    const first = vi.fn();
    const second = vi.fn();
    const { frame, rerender } = mount({ onFollowup: first });
    rerender(<WidgetFrame src="about:blank" rel="out/w.html" onFollowup={null} />);
    post(frame.contentWindow, { type: 'input:prompt:submit', text: 'a' });
    rerender(<WidgetFrame src="about:blank" rel="out/w.html" onFollowup={second} />);
    post(frame.contentWindow, { type: 'input:prompt:submit', text: 'b' });
    expect(first).not.toHaveBeenCalled();
    expect(second.mock.calls).toEqual([['b', 'out/w.html']]);
  });

  it('opens an address through the back-end in the window and ignores its failure', async () => {
    window.location.hash = '#window=native';
    try {
      vi.mocked(invoke).mockRejectedValue('адрес не разрешён');
      const { frame } = mount();
      post(frame.contentWindow, { type: 'kestrune:open', url: 42 });
      post(frame.contentWindow, { type: 'kestrune:open', url: 'https://example.org/' });
      await act(async () => {});
      expect(vi.mocked(invoke).mock.calls).toEqual([['open_external', { url: 'https://example.org/' }]]);
    } finally {
      window.location.hash = '';
    }
  });

  it('without a window opens a web address in a new tab of the browser, and leaves others to the back-end', async () => {
    const opened = vi.spyOn(window, 'open').mockReturnValue(null);
    try {
      const { frame } = mount();
      post(frame.contentWindow, { type: 'kestrune:open', url: 'https://example.org/' });
      post(frame.contentWindow, { type: 'kestrune:open', url: 'file:///etc/passwd' });
      await act(async () => {});
      expect(opened.mock.calls).toEqual([['https://example.org/', '_blank', 'noopener,noreferrer']]);
      expect(vi.mocked(invoke).mock.calls).toEqual([['open_external', { url: 'file:///etc/passwd' }]]);
    } finally {
      opened.mockRestore();
    }
  });

  it('sends the theme until a height arrives, for at most 15 seconds', () => {
    vi.useFakeTimers();
    document.documentElement.setAttribute('data-theme', 'dark');
    const { frame } = mount();
    const sent = vi.spyOn(frame.contentWindow!, 'postMessage');
    vi.advanceTimersByTime(400 * 5);
    expect(sent).toHaveBeenCalledTimes(5);
    expect(sent.mock.calls[0]).toEqual([expect.objectContaining({ type: 'kestrune:theme', theme: 'dark' }), '*']);
    vi.advanceTimersByTime(20_000);
    const atEnd = sent.mock.calls.length;
    expect(atEnd).toBeLessThanOrEqual(15_000 / 400 + 1);
    vi.advanceTimersByTime(4000);
    expect(sent).toHaveBeenCalledTimes(atEnd);
    // Theme changes still reach the widget.
    act(() => document.documentElement.setAttribute('data-theme', 'light'));
    return Promise.resolve().then(() => {
      expect(sent).toHaveBeenCalledTimes(atEnd + 1);
      expect(sent.mock.calls[atEnd][0]).toMatchObject({ theme: 'light' });
    });
  });

  it('stops repeating the theme once the widget reports its height', () => {
    vi.useFakeTimers();
    const { frame } = mount();
    const sent = vi.spyOn(frame.contentWindow!, 'postMessage');
    post(frame.contentWindow, { type: 'iframe:height', height: 500 });
    vi.advanceTimersByTime(4000);
    expect(sent.mock.calls.length).toBeLessThanOrEqual(1);
  });

  it.each([
    ['light', false, 'light'],
    ['dark', false, 'dark'],
    [null, true, 'dark'],
    [null, false, 'light'],
    ['sepia', true, 'dark'],
  ])('tells widgets the theme %s (system dark %s) as %s', (attr, dark, expected) => {
    window.matchMedia = vi.fn(() => ({ matches: dark, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);
    if (attr) document.documentElement.setAttribute('data-theme', attr);
    expect(widgetTheme()).toBe(expected);
  });
});

describe('WidgetFrame failures', () => {
  it('tells the host when the frame fails to load', () => {
    const onError = vi.fn();
    const { container } = render(<WidgetFrame src="about:blank" rel="w.html" onError={onError} />);
    container.querySelector('iframe')!.dispatchEvent(new Event('error'));
    expect(onError).toHaveBeenCalledTimes(1);
  });
});
