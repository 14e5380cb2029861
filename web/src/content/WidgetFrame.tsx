// An HTML file the agent produced, run live as a widget. The frame is sandboxed without the
// same-origin right and served from the preview origin, so the widget runs in an opaque origin
// and reaches neither the page, nor its bridge, nor its storage. It talks to the page only by
// messages, and the page trusts a message only for coming from this frame's own window.
//
// A widget is written by the model, which may have read hostile content, so a widget never
// starts a run by itself: "input:prompt:submit" hands the trimmed text to `onFollowup`, and the
// main screen binds that to putting the text into the composer, where the user reads it and
// decides whether to send it.

import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { backend } from '../backend';
import { inProgramWindow } from '../composer/droppedFiles';
import { useReadableText } from './ReadableName';

const DARK_QUERY = '(prefers-color-scheme: dark)';
const START_HEIGHT = 360;
const MIN_HEIGHT = 160;
const MAX_HEIGHT = 3000;
const THEME_REPEAT_MS = 400;
const THEME_REPEAT_FOR_MS = 15_000;

export type WidgetTheme = 'light' | 'dark';

/** The page's current theme as widgets see it. */
export function widgetTheme(): WidgetTheme {
  const attr = document.documentElement.getAttribute('data-theme');
  if (attr === 'light' || attr === 'dark') return attr;
  const dark = typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
  return dark ? 'dark' : 'light';
}

export function themeMessage(): { type: 'kestrune:theme'; theme: WidgetTheme; bg?: string } {
  const message: { type: 'kestrune:theme'; theme: WidgetTheme; bg?: string } = { type: 'kestrune:theme', theme: widgetTheme() };
  const bg = getComputedStyle(document.documentElement).getPropertyValue('--panel').trim();
  if (bg !== '') message.bg = bg;
  return message;
}

/** A reported height as the frame takes it, or null for a value that is not a number. */
export function frameHeight(value: unknown): number | null {
  if (typeof value !== 'number' || Number.isNaN(value)) return null;
  return Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, Math.ceil(value)));
}

export interface WidgetFrameProps {
  src: string;
  rel: string;
  /**
   * Receives a widget's follow-up text and the widget's `rel`; null or absent while follow-ups
   * cannot be taken.
   */
  onFollowup?: ((text: string, rel: string) => void) | null;
  onError?: () => void;
  onContext?: (event: ReactMouseEvent<HTMLIFrameElement>) => void;
}

export function WidgetFrame({ src, rel, onFollowup, onError, onContext }: WidgetFrameProps) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(START_HEIGHT);
  const shownRel = useReadableText()(rel);
  // Read when a message arrives, so the widget always reaches the host's current callback.
  const followup = useRef(onFollowup);
  followup.current = onFollowup;
  const named = useRef(rel);
  named.current = rel;
  const failed = useRef(onError);
  failed.current = onError;

  // React listens only for "load" on a frame, so the error event is taken natively.
  useEffect(() => {
    const element = frame.current;
    if (!element) return;
    const onFail = () => failed.current?.();
    element.addEventListener('error', onFail);
    return () => element.removeEventListener('error', onFail);
  }, []);

  useEffect(() => {
    const element = frame.current;
    if (!element) return;
    let heightSeen = false;

    const sendTheme = () => {
      const target = element.contentWindow;
      if (!target) return;
      try {
        target.postMessage(themeMessage(), '*');
      } catch {
        // A frame between documents cannot take messages; the next trigger sends again.
      }
    };

    const onMessage = (event: MessageEvent) => {
      const own = element.contentWindow;
      if (!own || event.source !== own) return;
      const data: unknown = event.data;
      if (typeof data !== 'object' || data === null) return;
      const message = data as Record<string, unknown>;
      switch (message.type) {
        case 'iframe:height': {
          const next = frameHeight(message.height);
          if (next === null) return;
          heightSeen = true;
          setHeight(next);
          return;
        }
        case 'input:prompt:submit': {
          if (typeof message.text !== 'string') return;
          const text = message.text.trim();
          const take = followup.current;
          if (text === '' || !take) return;
          take(text, named.current);
          return;
        }
        case 'kestrune:open': {
          if (typeof message.url !== 'string') return;
          // Without a window the desktop cannot open it for the user: the browser the page is in does.
          if (!inProgramWindow() && /^(https?:\/\/|mailto:)/.test(message.url)) {
            window.open(message.url, '_blank', 'noopener,noreferrer');
            return;
          }
          backend.openExternal(message.url).catch(() => {});
          return;
        }
      }
    };

    sendTheme();
    element.addEventListener('load', sendTheme);
    window.addEventListener('message', onMessage);
    const observer = new MutationObserver(sendTheme);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    const scheme = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
    scheme?.addEventListener('change', sendTheme);
    // Until the widget reports a height it may not have been listening yet.
    const repeat = setInterval(() => {
      if (heightSeen) clearInterval(repeat);
      else sendTheme();
    }, THEME_REPEAT_MS);
    const stopRepeat = setTimeout(() => clearInterval(repeat), THEME_REPEAT_FOR_MS);

    return () => {
      element.removeEventListener('load', sendTheme);
      window.removeEventListener('message', onMessage);
      observer.disconnect();
      scheme?.removeEventListener('change', sendTheme);
      clearInterval(repeat);
      clearTimeout(stopRepeat);
    };
  }, [src]);

  return (
    <iframe
      ref={frame}
      className="widget-frame"
      src={src}
      title={shownRel}
      sandbox="allow-scripts allow-popups allow-forms"
      style={{ height }}
      onContextMenu={onContext}
    />
  );
}
