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
  // Light mode when frames cannot keep up (light.js); ?light=0 keeps
  // everything drawn whatever the frame time.
  LIGHT: true,
  // The missiles' layer (trails, heads, rings, sparks) drawn by a worker of
  // its own when the page draws it without a graphics processor (layers.js);
  // ?worker=0 keeps it on the main thread. Without ?worker, only on a
  // machine of at least WORKER_MIN_CORES processor cores: on fewer, the
  // worker takes its time from the main thread's (?worker=1 asks for it
  // anyway).
  WORKER: true,
  WORKER_MIN_CORES: 2,
  // The cursor of the first read: null starts live, 0 at the oldest
  // connection the server still holds (?since=0).
  SINCE: null,
  // For everyone, all off by default: the page's language (?lang=en), the
  // colour-blind palette (?palette=cb, which also turns on SHAPES), a mark
  // per status class on the missiles' heads and in the legend (?shapes=1),
  // reduced motion (?motion=reduced; the browser's own setting turns it on
  // too, see motion.js) and a page that opens paused (?paused=1).
  LANG: 'es',
  PALETTE: 'default',
  SHAPES: false,
  MOTION_REDUCED: false,
  PAUSED: false,
  // The server-side filters of the page's address (?status=5xx&vhost=...),
  // as [name, value] pairs added to every poll; none by default.
  FILTERS: [],
};

// The filters /api/connections takes, in the order the page shows them.
const FILTER_PARAMS = ['status', 'method', 'host', 'vhost', 'cc', 'path', 'ip', 'bot'];

// Browsers fire timers of more than 2^31-1 ms at once, so longer pauses are
// held at that.
const TIMER_MAX_MS = 2147483647;

// URL parameters, so the page can be embedded with other settings (read in
// a block, whose names stay in it).
{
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
  if (urlParams.has('light')) CONFIG.LIGHT = flagParam('light');
  if (urlParams.has('worker')) CONFIG.WORKER = flagParam('worker');
  else if (!((navigator.hardwareConcurrency || 1) >= CONFIG.WORKER_MIN_CORES)) CONFIG.WORKER = false;
  if (/^\d{1,15}$/.test(urlParams.get('since') || '')) CONFIG.SINCE = Number(urlParams.get('since'));
  if (CONFIG.WALL) document.body.classList.add('wall');
  if (urlParams.has('lang')) CONFIG.LANG = urlParams.get('lang');
  if (urlParams.get('palette') === 'cb') {
    CONFIG.PALETTE = 'cb';
    CONFIG.SHAPES = true;
  }
  if (urlParams.has('shapes')) CONFIG.SHAPES = flagParam('shapes');
  if (urlParams.get('motion') === 'reduced') CONFIG.MOTION_REDUCED = true;
  CONFIG.PAUSED = flagParam('paused');
  for (const name of FILTER_PARAMS) {
    const v = urlParams.get(name);
    if (v) CONFIG.FILTERS.push([name, v]);
  }
}

// The active filter in one short line ("status=5xx vhost=shop.example.com"),
// empty without one.
const FILTER_TEXT = (() => {
  const text = CONFIG.FILTERS.map(([k, v]) => `${k}=${v}`).join(' ');
  const chars = Array.from(text);
  return chars.length > 60 ? chars.slice(0, 59).join('') + '…' : text;
})();

// The access token (the server's -auth-file): taken once from ?token=, kept
// in the tab's session storage, sent as a bearer header with every API
// request, and removed from the address bar so it is neither shown,
// bookmarked nor sent on as a referrer.
const ACCESS_TOKEN = (() => {
  const KEY = 'stormtap.token';
  let token = null;
  try {
    token = sessionStorage.getItem(KEY);
  } catch {}
  const url = new URL(location.href);
  if (url.searchParams.has('token')) {
    token = url.searchParams.get('token') || null;
    try {
      if (token) sessionStorage.setItem(KEY, token);
      else sessionStorage.removeItem(KEY);
    } catch {}
    url.searchParams.delete('token');
    try {
      history.replaceState(history.state, '', url.pathname + url.search + url.hash);
    } catch {}
  }
  return token;
})();

// The headers of an API request: the bearer token when there is one (none
// otherwise, so that the request is as it always was).
function apiHeaders() {
  return ACCESS_TOKEN ? { Authorization: 'Bearer ' + ACCESS_TOKEN } : undefined;
}
