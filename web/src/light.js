// Light mode: when the machine cannot keep up with the frames, the page
// lowers its own cost one step at a time and says so in a corner ("modo
// ligero"): first fewer sparks, then shorter trails, then no impact rings.
// When frames keep up again for long enough it goes back up a step at a
// time, waiting twice as long after each step up that did not hold. The
// launch queue and its rules stay as they are at every step.
//
// frame() hands every frame's interval to noteFrameTime(), and the layer
// worker (layers.js) the interval between the frames of its layer it drew to
// noteLayerFrame(): a layer that lands late is as slow as a late frame.
// lightLevel says the step (0: everything drawn, LIGHT_STEPS: the
// lightest).

// 1: sparks cut to LIGHT_SPARKS of a burst's; 2: trails drawn over their
// last LIGHT_TRAIL of length; 3: no rings.
const LIGHT_STEPS = 3;
const LIGHT_SPARKS = 0.25;
const LIGHT_TRAIL = 0.35;
let lightLevel = 0;

const { noteFrameTime, noteLayerFrame } = (() => {
  // A frame slower than SLOW_MS missed a refresh (of 60 Hz or 50 Hz).
  // Frames are judged in windows of at least WINDOW_MS and MIN_FRAMES
  // frames: a window in which more than half are slow is over budget; one in
  // which at most a tenth are is good. An interval over GAP_MS is a pause (a
  // hidden tab, a stopped loop), not a slow frame, and is not counted. The
  // first WARMUP_MS of frames, slow while the page starts, are not judged.
  const WARMUP_MS = 3000;
  const SLOW_MS = 25;
  const WINDOW_MS = 1000;
  const MIN_FRAMES = 8;
  const GAP_MS = 1000;
  // Good time needed before a step up: RECOVER_MS, doubled (up to
  // RECOVER_MAX_MS) when a step up is followed by an over-budget window at
  // once, and back to RECOVER_MS after RECOVER_MAX_MS of good windows.
  const RECOVER_MS = 5000;
  const RECOVER_MAX_MS = 80000;

  // The frames' windows, and the worker's layer's: each its own.
  const page = { warm: 0, span: 0, frames: 0, slow: 0 };
  const layer = { warm: 0, span: 0, frames: 0, slow: 0 };
  let good = 0;
  let recover = RECOVER_MS;
  let justUp = false;

  function show() {
    const el = $('light');
    if (el) el.hidden = lightLevel === 0;
  }

  // Adds a frame of ms to the windows of w; at the end of a window, what
  // it was: 'over' budget, 'fine', or 'mixed' (null: not yet at its end).
  function judge(w, ms) {
    if (!CONFIG.LIGHT || !(ms >= 0) || ms > GAP_MS) return null;
    if (w.warm < WARMUP_MS) {
      w.warm += ms;
      return null;
    }
    w.span += ms;
    w.frames++;
    if (ms > SLOW_MS) w.slow++;
    if (w.span < WINDOW_MS || w.frames < MIN_FRAMES) return null;
    const over = 2 * w.slow > w.frames;
    const fine = 10 * w.slow <= w.frames;
    w.span = 0;
    w.frames = 0;
    w.slow = 0;
    return over ? 'over' : fine ? 'fine' : 'mixed';
  }

  function stepDown() {
    if (justUp) recover = Math.min(RECOVER_MAX_MS, 2 * recover);
    good = 0;
    if (lightLevel < LIGHT_STEPS) lightLevel++;
    justUp = false;
    show();
  }

  function noteFrameTime(ms) {
    const was = page.span + ms;
    const got = judge(page, ms);
    if (!got) return;
    if (got === 'over') {
      stepDown();
      return;
    }
    if (got === 'fine') {
      good = Math.min(RECOVER_MAX_MS, good + was);
      if (good >= RECOVER_MAX_MS) recover = RECOVER_MS;
      if (lightLevel > 0 && good >= recover) {
        lightLevel--;
        good = 0;
        justUp = true;
        show();
        return;
      }
    } else {
      good = 0;
    }
    justUp = false;
    show();
  }

  // The layer's windows can only hold the page back: one over budget steps
  // down as the frames' would, a mixed one starts the good time again, and
  // a fine one leaves the frames' windows to judge.
  function noteLayerFrame(ms) {
    const got = judge(layer, ms);
    if (got === 'over') stepDown();
    else if (got === 'mixed') good = 0;
  }

  return { noteFrameTime, noteLayerFrame };
})();
