// Shell: settings, utilities, polling the API, demo data.

// Settings; the page's query string may override them (read once, below).
const CONFIG = {
  API_URL: 'api/connections',
  POLL_INTERVAL_MS: 2000,
  MAX_ACTIVE_MISSILES: 350,
  MAX_QUEUE: 3000,
  MISSILE_TIME_S: [2.4, 4.2],
  SHOW_LABELS: true,
  SHOW_UA: true,
  MAP_IMAGE_URL: '',
  SERVER_IMAGE_URL: '',
  DEMO: false,
  // Off by default; ?wall=1 turns the first three on at once.
  DECLUTTER: false,
  LIVE: false,
  WALL: false,
  GEO_PANEL: true,
};

// Browsers fire timers of more than 2^31-1 ms at once, so longer pauses are
// held at that.
const TIMER_MAX_MS = 2147483647;

// URL parameters, so the page can be embedded with other settings.
const urlParams = new URLSearchParams(location.search);
if (urlParams.has('api')) CONFIG.API_URL = urlParams.get('api');
if (urlParams.has('interval')) {
  const v = Number(urlParams.get('interval'));
  if (v) CONFIG.POLL_INTERVAL_MS = Math.min(TIMER_MAX_MS, Math.max(250, v));
}
if (urlParams.has('labels')) CONFIG.SHOW_LABELS = urlParams.get('labels') !== '0';
if (urlParams.has('ua')) CONFIG.SHOW_UA = urlParams.get('ua') !== '0';
if (urlParams.has('map')) CONFIG.MAP_IMAGE_URL = urlParams.get('map');
if (urlParams.has('server')) CONFIG.SERVER_IMAGE_URL = urlParams.get('server');
if (urlParams.has('demo')) CONFIG.DEMO = urlParams.get('demo') !== '0';
if (urlParams.get('hud') === '0') document.body.classList.add('hide-hud');
// A parameter that is present turns its setting on unless its value is "0".
const flagParam = (name) => urlParams.has(name) && urlParams.get(name) !== '0';
if (flagParam('wall')) {
  CONFIG.WALL = true;
  CONFIG.DECLUTTER = true;
  CONFIG.LIVE = true;
}
if (urlParams.has('declutter')) CONFIG.DECLUTTER = flagParam('declutter');
if (urlParams.has('live')) CONFIG.LIVE = flagParam('live');
if (urlParams.has('geo')) CONFIG.GEO_PANEL = flagParam('geo');
if (CONFIG.WALL) document.body.classList.add('wall');

// Small helpers shared by the whole page.
const $ = (id) => document.getElementById(id);
const rand = (a, b) => a + Math.random() * (b - a);
const clamp = (v, a, b) => Math.max(a, Math.min(b, v));
const rgb = (c, a = 1) => `rgba(${c[0]},${c[1]},${c[2]},${a})`;
const MONO = 'ui-monospace, Menlo, Consolas, monospace';

// Starts and closes a rounded-rectangle path.
function rr(ctx, x, y, w, h, r) {
  r = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

// The three layers: background (redrawn per layout), game (per frame) and
// fx (WebGL: sparks, set up by the particle code, over the trails, heads,
// rings and hot spots of the trail code).
const bgCanvas = $('bg');
const gameCanvas = $('game');
const fxCanvas = $('fx');
const bgCtx = bgCanvas.getContext('2d');
const gameCtx = gameCanvas.getContext('2d');

// Counters and the connections waiting to be launched, oldest first.
const stats = { score: 0, shownScore: 0, hits: 0, dropped: 0 };
const queue = [];

// Optional pictures for the map and the server, once loaded.
let mapImg = null;
let serverImg = null;

// This page's name towards the API (the server accepts up to 64 bytes; the
// identifier is ASCII) and the sequence number received so far (null: start
// live).
function makeClientId() {
  const id = globalThis.crypto && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : Date.now().toString(36) + Math.random().toString(36).slice(2);
  return id.slice(0, 64);
}
const CLIENT_ID = makeClientId();
let cursor = null;

// Whether the last poll failed (no answer, or not a usable one). In wall mode
// the page shows it from afar: the server's ERR LED lit, its LCD saying so
// and the scene behind it dimmed, until answers come back.
let apiDown = false;
function setApiDown(down) {
  apiDown = down;
  if (CONFIG.WALL) document.body.classList.toggle('api-down', down);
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
  $('dropped').textContent = stats.dropped.toLocaleString('es');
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
  $('dropped').textContent = stats.dropped.toLocaleString('es');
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
    $('dropped').textContent = stats.dropped.toLocaleString('es');
  }
}

// The request address: API_URL against the page's address, with this page's
// client and, once known, its cursor; other parameters of API_URL stay.
function apiURL() {
  const u = new URL(CONFIG.API_URL, location.href);
  u.searchParams.set('client', CLIENT_ID);
  if (typeof cursor === 'number') u.searchParams.set('since', String(cursor));
  return u.toString();
}

// How long one request may take before it is given up.
function abortAfterMs() {
  return Math.min(TIMER_MAX_MS, Math.max(5000, 2 * CONFIG.POLL_INTERVAL_MS));
}

// The server's statistics are asked for only for what the page shows of
// them, the replay indicator: after the first answer, after a reset or an
// outage (the server may have restarted with other options), and every
// REPLAY_STATS_MS while a replay runs. The address is API_URL's with
// "stats" for its last part; an API_URL ending otherwise asks nothing.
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
    const res = await fetch(url, { cache: 'no-store', signal: ctl.signal });
    if (!res.ok) return;
    const body = await res.json();
    showReplay(body && typeof body === 'object' ? body.replay : undefined);
  } catch {
    // The next trigger asks again; the indicator keeps its last state.
  } finally {
    clearTimeout(abortTimer);
  }
}

// The replay the server reports: speed, the replayed clock as written in the
// log ("2026-12-15T10:00:00+01:00") and whether it has caught up with the
// live end. Between answers the clock runs at the replay's speed.
let replay = null;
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
  $('replaySpeed').textContent = `REPLAY ×${NUM_ES.format(replay.speed)}`;
  let text = '';
  if (replay.live) {
    text = 'EN VIVO';
  } else if (Number.isFinite(replay.clockMs)) {
    const d = new Date(replay.clockMs + replay.speed * (performance.now() - replay.at));
    text = `${p2(d.getUTCDate())}/${p2(d.getUTCMonth() + 1)}/${d.getUTCFullYear()} ` +
      `${p2(d.getUTCHours())}:${p2(d.getUTCMinutes())}:${p2(d.getUTCSeconds())}`;
  }
  $('replayClock').textContent = text;
}

// One poll cycle; the next one starts POLL_INTERVAL_MS after this one ends.
async function poll() {
  if (CONFIG.DEMO) {
    receive(fakeConnections(), 0);
    setStatus('demo', 'demo');
  } else {
    const ctl = new AbortController();
    const abortTimer = setTimeout(() => ctl.abort(), abortAfterMs());
    try {
      const res = await fetch(apiURL(), { cache: 'no-store', signal: ctl.signal });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const body = await res.json();
      const list = Array.isArray(body.connections) ? body.connections : [];
      receive(list, wholeNumber(body.dropped));
      if (typeof body.next === 'number') cursor = body.next;
      const pending = wholeNumber(body.pending);
      setStatus('on', pending ? `en línea · ${pending} pendientes` : 'en línea');
      if (apiDown || body.reset === true) statsWanted = true;
      setApiDown(false);
      if (statsWanted || (replay && performance.now() - statsAskedAt >= REPLAY_STATS_MS)) askStats();
    } catch {
      setStatus('off', 'sin conexión con la API');
      setApiDown(true);
    } finally {
      clearTimeout(abortTimer);
    }
  }
  setTimeout(poll, CONFIG.POLL_INTERVAL_MS);
}

// Demo data: made-up batches shaped like real traffic.
const DEMO_STATUSES = [200, 200, 200, 200, 304, 301, 404, 403, 500, 502];
const DEMO_AGENTS = [
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36',
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0',
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15',
  'Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1',
  'Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 Mobile Safari/537.36',
  'Mozilla/5.0 (Linux; Android 13; SM-A536B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36',
  'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0',
  'Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)',
  'curl/8.5.0',
  'python-requests/2.32.3',
];
const randInt = (n) => Math.floor(Math.random() * n); // 0 .. n-1

function fakeConnections() {
  const n = Math.random() < 0.15 ? randInt(40) : randInt(8);
  const out = [];
  for (let i = 0; i < n; i++) {
    const status = DEMO_STATUSES[randInt(DEMO_STATUSES.length)];
    const ua = DEMO_AGENTS[randInt(DEMO_AGENTS.length)];
    const ip = Math.random() < 0.85
      ? [1 + randInt(222), randInt(255), randInt(255), 1 + randInt(254)].join('.')
      : '2001:db8::' + randInt(65535).toString(16);
    out.push({ ip, status, ua });
  }
  return out;
}

// Resolves to the loaded picture, or null when there is none or it fails.
function loadImage(src) {
  return new Promise((resolve) => {
    if (!src) {
      resolve(null);
      return;
    }
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}
