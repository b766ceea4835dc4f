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
  // The cursor of the first read: null starts live, 0 at the oldest
  // connection the server still holds (?since=0).
  SINCE: null,
};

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
  if (/^\d{1,15}$/.test(urlParams.get('since') || '')) CONFIG.SINCE = Number(urlParams.get('since'));
  if (CONFIG.WALL) document.body.classList.add('wall');
}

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

// The headers of an API request: the bearer token when there is one.
function apiHeaders() {
  return ACCESS_TOKEN ? { Authorization: 'Bearer ' + ACCESS_TOKEN } : {};
}
