// Where connections come from, when the server locates them: the start point
// of a located missile on the map, and the panel of the countries of the
// last minute (?geo=0 leaves it out).

// The point of a latitude and longitude on the map band, in the projection
// the dotted map is drawn with (equirectangular, LAT_TOP to LAT_BOT); null
// when either is not a number.
function projectGeo(lat, lon) {
  lat = Number(lat);
  lon = Number(lon);
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  const { W, mapTop, mapBot } = stage;
  const x = ((clamp(lon, -180, 180) + 180) / 360) * W;
  const y = mapTop + ((LAT_TOP - clamp(lat, LAT_BOT, LAT_TOP)) / (LAT_TOP - LAT_BOT)) * (mapBot - mapTop);
  return [x, y];
}

// The start point of a connection located at geo, spread by up to 4 px each
// way by the address's hash h, so that one city does not stack on one pixel.
function geoStart(geo, h) {
  const p = geo && typeof geo === 'object' ? projectGeo(geo.lat, geo.lon) : null;
  if (!p) return null;
  return [p[0] + ((h >>> 4) % 9) - 4, p[1] + ((h >>> 12) % 9) - 4];
}

// What a label says of the place: the city, else the country code.
function geoPlace(geo) {
  if (!geo || typeof geo !== 'object') return '';
  if (typeof geo.city === 'string' && geo.city) return geo.city;
  return typeof geo.cc === 'string' ? geo.cc : '';
}

// Countries of the last minute: counts per second, at most 61 seconds kept.
const geoSeconds = [];
const { noteGeo, showGeoPanel } = (() => {
  const geoNames = new Map();
  let geoTimer = 0;
  const REGIONS = typeof Intl.DisplayNames === 'function' ? new Intl.DisplayNames([TEXT.locale], { type: 'region' }) : null;

  // A country's name in the page's language from its code, else the
  // server's name or the code.
  function countryName(geo, cc) {
    if (REGIONS && /^[A-Z]{2}$/.test(cc)) {
      try {
        const name = REGIONS.of(cc);
        if (name && name !== cc) return name;
      } catch {
        // not a region code: fall through
      }
    }
    return typeof geo.country === 'string' && geo.country ? geo.country : cc;
  }

  // Counts one answer's located connections; the panel shows from the first.
  function noteGeo(list) {
    if (!CONFIG.GEO_PANEL) return;
    const sec = Math.floor(performance.now() / 1000);
    let bucket = geoSeconds.at(-1);
    for (const c of list) {
      const geo = c && c.geo;
      if (!geo || typeof geo !== 'object') continue;
      const cc = typeof geo.cc === 'string' ? geo.cc.toUpperCase() : '';
      const key = cc || (typeof geo.country === 'string' ? geo.country : '');
      if (!key) continue;
      if (!bucket || bucket.sec !== sec) {
        bucket = { sec, counts: new Map() };
        geoSeconds.push(bucket);
      }
      bucket.counts.set(key, (bucket.counts.get(key) || 0) + 1);
      if (!geoNames.has(key)) {
        if (geoNames.size >= 400) geoNames.clear();
        geoNames.set(key, countryName(geo, cc));
      }
    }
    if (geoSeconds.length && !geoTimer) {
      geoTimer = setInterval(showGeoPanel, 1000);
      showGeoPanel();
    }
  }

  // Redraws the panel: the five countries with most connections in the last
  // minute; with none left, the panel goes and its timer stops.
  function showGeoPanel() {
    const since = Math.floor(performance.now() / 1000) - 59;
    while (geoSeconds.length && (geoSeconds[0].sec < since || geoSeconds.length > 61)) geoSeconds.shift();
    const totals = new Map();
    for (const b of geoSeconds) for (const [k, n] of b.counts) totals.set(k, (totals.get(k) || 0) + n);
    let panel = $('geo');
    if (!totals.size) {
      if (panel) panel.remove();
      clearInterval(geoTimer);
      geoTimer = 0;
      return;
    }
    if (!panel) {
      panel = document.createElement('div');
      panel.id = 'geo';
      document.body.appendChild(panel);
    }
    const top = [...totals].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, 5);
    const rows = top.map(([k, n]) => {
      const row = document.createElement('div');
      const name = document.createElement('span');
      name.textContent = geoNames.get(k) || k;
      const count = document.createElement('span');
      count.className = 'n';
      count.textContent = NUM_ES.format(n);
      row.append(name, count);
      return row;
    });
    const title = document.createElement('div');
    title.className = 'title';
    title.textContent = TEXT.geoTitle;
    panel.replaceChildren(title, ...rows);
  }
  return { noteGeo, showGeoPanel };
})();
