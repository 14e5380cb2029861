// Paces the drawing of a streamed answer. Deltas come hundreds of times a second; each drawing
// (the render, its layout and its paint) costs about the same whether it shows one delta or ten.
// So the feed is drawn at most once a frame, and after each drawing the next one waits ten times
// as long as that drawing took. A drawing is timed from its animation-frame callback to the first
// task after that frame, when the browser has laid out and painted what the callback changed; what
// it costs later (garbage collection, the commit to the compositor, frames it schedules) about
// doubles that, so drawing the stream keeps to about a fifth of the main thread. A fast machine
// draws every frame or every other one; a slow or busy one draws less often instead of falling
// behind and freezing the page.

/** The longest pause between two drawings, whatever one drawing took. */
export const MAX_PAUSE_MS = 200;
/** How many times a drawing's own time the next drawing waits. */
export const PAUSE_FACTOR = 10;

export interface PacerClock {
  now(): number;
  frame(cb: () => void): number;
  cancelFrame(id: number): void;
  timer(cb: () => void, ms: number): ReturnType<typeof setTimeout>;
  cancelTimer(id: ReturnType<typeof setTimeout>): void;
  /** Calls `cb` in the first task after the current one (after the frame, when called in one). */
  afterTask(cb: () => void): void;
}

export interface StreamPacer {
  /** A delta came: the feed is drawn when its turn comes. */
  request(): void;
  /** Anything else came: whatever waits is dropped, for the caller draws at once. */
  cancel(): void;
}

function browserClock(): PacerClock | null {
  if (typeof requestAnimationFrame !== 'function' || typeof MessageChannel !== 'function') return null;
  const channel = new MessageChannel();
  const waiting: (() => void)[] = [];
  channel.port1.onmessage = () => waiting.shift()?.();
  return {
    now: () => performance.now(),
    frame: (cb) => requestAnimationFrame(() => cb()),
    cancelFrame: (id) => cancelAnimationFrame(id),
    timer: (cb, ms) => setTimeout(cb, ms),
    cancelTimer: (id) => clearTimeout(id),
    afterTask: (cb) => {
      waiting.push(cb);
      channel.port2.postMessage(null);
    },
  };
}

/**
 * Calls `draw` for the requests as described above. Without animation frames (outside a
 * browser) every request draws at once.
 */
export function streamPacer(draw: () => void, clock: PacerClock | null = browserClock()): StreamPacer {
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let notBefore = 0;
  // Counts the drawings, so that a late timing of one that a newer drawing replaced is ignored.
  let drawings = 0;

  const drawInFrame = () => {
    if (!clock) return;
    timer = null;
    frame = clock.frame(() => {
      frame = null;
      const started = clock.now();
      const drawing = ++drawings;
      draw();
      clock.afterTask(() => {
        if (drawing !== drawings) return;
        const now = clock.now();
        notBefore = now + Math.min(MAX_PAUSE_MS, PAUSE_FACTOR * (now - started));
      });
    });
  };

  return {
    request() {
      if (!clock) return draw();
      if (frame !== null || timer !== null) return;
      const wait = notBefore - clock.now();
      if (wait > 0) timer = clock.timer(drawInFrame, wait);
      else drawInFrame();
    },
    cancel() {
      if (!clock) return;
      if (frame !== null) clock.cancelFrame(frame);
      if (timer !== null) clock.cancelTimer(timer);
      frame = null;
      timer = null;
      // A drawing from outside starts the pause afresh: the next delta may draw in the next frame.
      drawings++;
      notBefore = 0;
    },
  };
}
