// Pause: the space bar and the pause button (shown in wall mode, and while
// the pointer is over the page otherwise) stop and resume the animation;
// ?paused=1 opens the page stopped. Polling goes on meanwhile: what arrives
// is counted and waits in the launch queue under its usual rules (its bound,
// and live mode's discards), and the counters keep showing it. The scene
// keeps its last picture, redrawn as it stood when a relayout clears it. A
// live region tells screen readers the state.
//
// The scene runs on its own time, the frames' time less the time spent
// paused, so that sparks and every other timed thing go on after a resume
// where they stood.
const Pause = (() => {
  let paused = false;
  // The frame time (ms) the current pause began at, from the first frame
  // that saw it; null while running and once a resume has been accounted.
  let since = null;
  // Time spent in pauses before the current one.
  let heldMs = 0;
  // The stage size the picture on screen was drawn for, while paused.
  let drawnFor = '';
  const stageKey = () => `${stage.W}x${stage.H}x${stage.dpr}`;

  // The scene's time for a frame at realMs, or null for a frame that draws
  // nothing (paused, with the picture on screen still right).
  function frameTime(realMs) {
    if (!paused && since !== null) {
      heldMs += realMs - since;
      since = null;
    }
    if (!paused) return realMs - heldMs;
    if (since === null) since = realMs;
    const key = stageKey();
    if (key === drawnFor) return null;
    drawnFor = key;
    return since - heldMs;
  }

  function set(on) {
    on = Boolean(on);
    if (on === paused) return;
    paused = on;
    // A page that opens paused draws its first frame: its stage is not yet
    // laid out.
    if (on) drawnFor = stageKey();
    document.body.classList.toggle('paused', on);
    $('pauseText').textContent = on ? TEXT.resume : TEXT.pause;
    $('pause').querySelector('.icon').textContent = on ? '▶' : '❚❚';
    $('announce').textContent = on ? TEXT.pausedNote : TEXT.runningNote;
  }

  $('pause').title = TEXT.pauseHint;
  $('pause').addEventListener('click', () => set(!paused));
  // The space bar, unless a control that takes it has the focus (the
  // button itself answers it with a click).
  addEventListener('keydown', (e) => {
    if (e.code !== 'Space' || e.repeat || e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.target instanceof Element && e.target.closest('button, input, select, textarea, a[href], [contenteditable]')) return;
    e.preventDefault();
    set(!paused);
  });
  if (CONFIG.PAUSED) set(true);

  return {
    get paused() { return paused; },
    set,
    frameTime,
  };
})();
