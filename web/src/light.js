// Light mode: when the machine cannot keep up with the frames, the page
// lowers its own cost one step at a time and says so in a corner ("modo
// ligero"): first fewer sparks, then shorter trails, then no impact rings.
// When frames keep up again for long enough it goes back up a step at a
// time, waiting twice as long after each step up that did not hold. The
// launch queue and its rules stay as they are at every step.
//
// frame() hands every frame's interval to noteFrameTime(); lightLevel says
// the step (0: everything drawn, LIGHT_STEPS: the lightest).

// 1: sparks cut to LIGHT_SPARKS of a burst's; 2: trails drawn over their
// last LIGHT_TRAIL of length; 3: no rings.
const LIGHT_STEPS = 3;
const LIGHT_SPARKS = 0.25;
const LIGHT_TRAIL = 0.35;
let lightLevel = 0;

const noteFrameTime = (() => {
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

  let warm = 0;
  let span = 0;
  let frames = 0;
  let slow = 0;
  let good = 0;
  let recover = RECOVER_MS;
  let justUp = false;

  function show() {
    const el = $('light');
    if (el) el.hidden = lightLevel === 0;
  }

  return function noteFrameTime(ms) {
    if (!CONFIG.LIGHT || !(ms >= 0) || ms > GAP_MS) return;
    if (warm < WARMUP_MS) {
      warm += ms;
      return;
    }
    span += ms;
    frames++;
    if (ms > SLOW_MS) slow++;
    if (span < WINDOW_MS || frames < MIN_FRAMES) return;
    const over = 2 * slow > frames;
    const fine = 10 * slow <= frames;
    const was = span;
    span = 0;
    frames = 0;
    slow = 0;
    if (over) {
      if (justUp) recover = Math.min(RECOVER_MAX_MS, 2 * recover);
      good = 0;
      if (lightLevel < LIGHT_STEPS) lightLevel++;
    } else if (fine) {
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
  };
})();
