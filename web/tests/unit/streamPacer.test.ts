import { describe, expect, it } from 'vitest';
import { MAX_PAUSE_MS, PAUSE_FACTOR, streamPacer, type PacerClock } from '../../src/main-screen/streamPacer';

/** A clock the test moves by hand: frames, timers and after-task calls run only when asked. */
function scriptedClock() {
  let time = 0;
  let ids = 1;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, { cb: () => void; at: number }>();
  const after: (() => void)[] = [];
  const clock: PacerClock = {
    now: () => time,
    frame: (cb) => {
      frames.set(ids, cb);
      return ids++;
    },
    cancelFrame: (id) => frames.delete(id),
    timer: (cb, ms) => {
      timers.set(ids, { cb, at: time + ms });
      return ids++ as unknown as ReturnType<typeof setTimeout>;
    },
    cancelTimer: (id) => timers.delete(id as unknown as number),
    afterTask: (cb) => after.push(cb),
  };
  return {
    clock,
    frames,
    timers,
    /** Runs the waiting frame callbacks; a drawing takes `cost` ms, then the tasks after it run. */
    frame(cost = 0) {
      const due = [...frames.values()];
      frames.clear();
      for (const cb of due) cb();
      time += cost;
      for (const cb of after.splice(0)) cb();
    },
    /** Moves the time on by `ms` and fires the timers that came due. */
    advance(ms: number) {
      time += ms;
      for (const [id, t] of [...timers]) {
        if (t.at <= time) {
          timers.delete(id);
          t.cb();
        }
      }
    },
  };
}

describe('the pace of a streamed answer', () => {
  it('draws every request at once without animation frames', () => {
    let draws = 0;
    const pacer = streamPacer(() => draws++, null);
    pacer.request();
    pacer.request();
    expect(draws).toBe(2);
  });

  it('draws the requests of one frame once, and waits after a drawing a multiple of its time', () => {
    const c = scriptedClock();
    let draws = 0;
    const pacer = streamPacer(() => draws++, c.clock);
    pacer.request();
    pacer.request();
    expect(draws).toBe(0);
    c.frame(4);
    expect(draws).toBe(1);

    // The next delta waits for the pause, then for a frame.
    pacer.request();
    pacer.request();
    expect(c.frames.size).toBe(0);
    c.advance(PAUSE_FACTOR * 4 - 1);
    expect(c.frames.size).toBe(0);
    c.advance(1);
    expect(c.frames.size).toBe(1);
    c.frame(1);
    expect(draws).toBe(2);

    // A cheap drawing leaves the next frame free for the next one.
    c.advance(PAUSE_FACTOR);
    pacer.request();
    expect(c.frames.size).toBe(1);
  });

  it('never pauses longer than its bound, whatever one drawing took', () => {
    const c = scriptedClock();
    const pacer = streamPacer(() => {}, c.clock);
    pacer.request();
    c.frame(10_000);
    pacer.request();
    c.advance(MAX_PAUSE_MS);
    expect(c.frames.size).toBe(1);
  });

  it('drops what waits when the feed is drawn from outside, and starts the pause afresh', () => {
    const c = scriptedClock();
    let draws = 0;
    const pacer = streamPacer(() => draws++, c.clock);
    pacer.request();
    pacer.cancel();
    c.frame();
    expect(draws).toBe(0);

    pacer.request();
    c.frame(50);
    pacer.request();
    expect(c.timers.size).toBe(1);
    pacer.cancel();
    expect(c.timers.size).toBe(0);
    pacer.request();
    expect(c.frames.size).toBe(1);
  });

  it('ignores the timing of a drawing that a drawing from outside followed', () => {
    const c = scriptedClock();
    let cancelInside = false;
    const pacer = streamPacer(() => {
      if (cancelInside) pacer.cancel();
    }, c.clock);
    cancelInside = true;
    pacer.request();
    c.frame(60);
    cancelInside = false;
    pacer.request();
    expect(c.frames.size).toBe(1);
  });
});
