// Polling the API: this page's client and cursor, the launch queue and the
// counters it feeds, the status display, and one poll cycle after another.

// Counters and the connections waiting to be launched, oldest first.
const stats = { score: 0, shownScore: 0, hits: 0, dropped: 0 };
const queue = [];

// This page's name towards the API (the server accepts up to 64 bytes; the
// identifier is ASCII) and the sequence number received so far (null: start
// live; ?since=N starts after N, 0 at the oldest connection buffered).
function makeClientId() {
  const id = globalThis.crypto && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : Date.now().toString(36) + Math.random().toString(36).slice(2);
  return id.slice(0, 64);
}
const CLIENT_ID = makeClientId();
let cursor = CONFIG.SINCE;

// Whether the last poll failed (no answer, or not a usable one). In wall mode
// the page shows it from afar: the server's ERR LED lit, its LCD saying so
// and the scene behind it dimmed, until answers come back.
let apiDown = false;
function setApiDown(down) {
  apiDown = down;
  if (CONFIG.WALL) document.body.classList.toggle('api-down', down);
}

// The HUD shows the active filter, when there is one, in an item of its own
// after the status (without a filter the HUD is as it always was).
if (FILTER_TEXT) {
  const item = document.createElement('div');
  item.className = 'item';
  item.id = 'filter';
  const label = document.createElement('span');
  label.className = 'label';
  label.textContent = TEXT.filter;
  const text = document.createElement('span');
  text.id = 'filterText';
  text.textContent = FILTER_TEXT;
  item.append(label, text);
  $('status').after(item);
}

function setStatus(kind, text) {
  $('status').className = 'item ' + kind;
  $('statusText').textContent = text;
}

// A count from the API as a whole number; anything else is 0.
function wholeNumber(v) {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? n : 0;
}

// Live mode (?live=1, part of wall mode): when a connection was received
// (performance.now() time), kept on the connection while it waits; what has
// waited longer than two poll intervals is counted as discarded instead of
// being launched, so that what flies stays close to now.
const ARRIVED = Symbol('arrived');

function discardStale(nowMs) {
  const limit = nowMs - 2 * CONFIG.POLL_INTERVAL_MS;
  let n = 0;
  while (n < queue.length && queue[n] && queue[n][ARRIVED] < limit) n++;
  if (!n) return;
  queue.splice(0, n);
  stats.dropped += n;
  $('dropped').textContent = stats.dropped.toLocaleString(TEXT.locale);
}

// Hands one answer's connections to the launch queue and updates the display.
function receive(list, dropped) {
  stats.score += list.length;
  stats.dropped += dropped;
  const cycle = $('cycle');
  cycle.textContent = '+' + list.length;
  cycle.classList.remove('bump');
  void cycle.offsetWidth; // restart the pulse, also for "+0"
  cycle.classList.add('bump');
  $('dropped').textContent = stats.dropped.toLocaleString(TEXT.locale);
  if (CONFIG.LIVE) {
    const now = performance.now();
    for (const c of list) if (c && typeof c === 'object') c[ARRIVED] = now;
  }
  for (const c of list) queue.push(c);
  noteGeo(list);
  const excess = queue.length - CONFIG.MAX_QUEUE;
  if (excess > 0) {
    queue.splice(0, excess);
    stats.dropped += excess;
    $('dropped').textContent = stats.dropped.toLocaleString(TEXT.locale);
  }
}

// The request address: API_URL against the page's address, with this page's
// client, its filters and, once known, its cursor; other parameters of
// API_URL stay.
function apiURL() {
  const u = new URL(CONFIG.API_URL, location.href);
  u.searchParams.set('client', CLIENT_ID);
  for (const [k, v] of CONFIG.FILTERS) u.searchParams.set(k, v);
  if (typeof cursor === 'number') u.searchParams.set('since', String(cursor));
  return u.toString();
}

// How long one request may take before it is given up.
function abortAfterMs() {
  return Math.min(TIMER_MAX_MS, Math.max(5000, 2 * CONFIG.POLL_INTERVAL_MS));
}

// One poll cycle; the next one starts POLL_INTERVAL_MS after this one ends.
async function poll() {
  if (CONFIG.DEMO) {
    receive(fakeConnections(), 0);
    setStatus('demo', TEXT.demo);
  } else {
    const ctl = new AbortController();
    const abortTimer = setTimeout(() => ctl.abort(), abortAfterMs());
    try {
      const res = await fetch(apiURL(), { cache: 'no-store', signal: ctl.signal, headers: apiHeaders() });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const body = await res.json();
      const list = Array.isArray(body.connections) ? body.connections : [];
      receive(list, wholeNumber(body.dropped));
      if (typeof body.next === 'number') cursor = body.next;
      const pending = wholeNumber(body.pending);
      setStatus('on', TEXT.online(pending));
      if (apiDown || body.reset === true) statsWanted = true;
      setApiDown(false);
      if (statsWanted || ((replay || CONFIG.WALL) && performance.now() - statsAskedAt >= REPLAY_STATS_MS)) askStats();
    } catch {
      setStatus('off', TEXT.offline);
      setApiDown(true);
    } finally {
      clearTimeout(abortTimer);
    }
  }
  setTimeout(poll, CONFIG.POLL_INTERVAL_MS);
}
