// What the page shows of /api/stats: the replay indicator (a replay's speed
// and the replayed clock, running between answers) and, in wall mode, the
// inputs the server is waiting for.

// The server's statistics are asked for only for what the page shows of
// them: after the first answer, after a reset or an outage (the server may
// have restarted with other options), and every REPLAY_STATS_MS while a
// replay runs or in wall mode. The address is API_URL's with "stats" for
// its last part; an API_URL ending otherwise asks nothing.
let statsWanted = true;
let statsAskedAt = -Infinity;
const REPLAY_STATS_MS = Math.max(10000, CONFIG.POLL_INTERVAL_MS);

function statsURL() {
  const u = new URL(CONFIG.API_URL, location.href);
  if (!/(^|\/)connections$/.test(u.pathname)) return null;
  u.pathname = u.pathname.replace(/connections$/, 'stats');
  u.search = '';
  return u.toString();
}

async function askStats() {
  const url = statsURL();
  statsWanted = false;
  statsAskedAt = performance.now();
  if (!url) return;
  const ctl = new AbortController();
  const abortTimer = setTimeout(() => ctl.abort(), abortAfterMs());
  try {
    const res = await fetch(url, { cache: 'no-store', signal: ctl.signal, headers: apiHeaders() });
    if (!res.ok) return;
    const body = await res.json();
    showReplay(body && typeof body === 'object' ? body.replay : undefined);
    if (CONFIG.WALL) noteWaitingInputs(body && typeof body === 'object' ? body.inputs : undefined);
  } catch {
    // The next trigger asks again; the indicator keeps its last state.
  } finally {
    clearTimeout(abortTimer);
  }
}

// Wall mode: the inputs the server reports as waiting (a log it cannot
// open), as { source, reason } texts, shown on the server's LCD until an
// answer lists none.
let waitingInputs = [];
function noteWaitingInputs(inputs) {
  const text = (v) => (typeof v === 'string' ? v : '');
  waitingInputs = (Array.isArray(inputs) ? inputs : [])
    .filter((i) => i && typeof i === 'object' && i.state === 'waiting')
    .map((i) => ({ source: text(i.source), reason: text(i.reason) }));
}

// The replay the server reports: speed, the replayed clock as written in the
// log ("2026-12-15T10:00:00+01:00") and whether it has caught up with the
// live end. Between answers the clock runs at the replay's speed.
let replay = null;
const showReplay = (() => {
  let replayTimer = 0;

  // The clock's date and time as written (its own offset, not the browser's),
  // as milliseconds of a UTC date; NaN when it does not read as one.
  function replayClockMs(clock) {
    const m = /^(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)/.exec(typeof clock === 'string' ? clock : '');
    if (!m) return NaN;
    return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  }

  function showReplay(r) {
    if (!r || typeof r !== 'object') {
      replay = null;
      clearInterval(replayTimer);
      replayTimer = 0;
      const el = $('replay');
      if (el) el.remove();
      return;
    }
    const speed = Number(r.speed);
    replay = {
      speed: Number.isFinite(speed) && speed > 0 ? speed : 1,
      clockMs: replayClockMs(r.clock),
      live: r.live === true,
      at: performance.now(),
    };
    if (!$('replay')) {
      const el = document.createElement('div');
      el.className = 'item';
      el.id = 'replay';
      const label = document.createElement('span');
      label.className = 'label';
      label.id = 'replaySpeed';
      const clock = document.createElement('span');
      clock.id = 'replayClock';
      el.append(label, clock);
      $('hud').appendChild(el);
    }
    if (!replayTimer) replayTimer = setInterval(showReplayClock, 1000);
    showReplayClock();
  }

  function showReplayClock() {
    if (!replay) return;
    const p2 = (n) => String(n).padStart(2, '0');
    $('replaySpeed').textContent = TEXT.replaySpeed(NUM_ES.format(replay.speed));
    let text = '';
    if (replay.live) {
      text = TEXT.replayLive;
    } else if (Number.isFinite(replay.clockMs)) {
      const d = new Date(replay.clockMs + replay.speed * (performance.now() - replay.at));
      text = TEXT.replayClock({
        y: String(d.getUTCFullYear()), mo: p2(d.getUTCMonth() + 1), d: p2(d.getUTCDate()),
        h: p2(d.getUTCHours()), mi: p2(d.getUTCMinutes()), s: p2(d.getUTCSeconds()),
      });
    }
    $('replayClock').textContent = text;
  }
  return showReplay;
})();
