// Missiles: launch, impact, frame.
// Every received connection becomes a missile that falls from a land dot onto
// the server and bursts there in sparks, a flickering ring and a shake, in the
// colour of its status class. frame() is the page's animation loop.

let missiles = [];
let rings = [];
let shake = 0;
let spawnAcc = 0;
let last = null;

// 32-bit FNV-1a over the UTF-16 code units, unsigned.
function hashStr(s) {
  let h = 2166136261;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

// The status classes' colours, from the palette (palette.js).
const STATUS_COLORS = {
  s5: PALETTE.s5,
  s4: PALETTE.s4,
  s3: PALETTE.s3,
  s2: PALETTE.s2,
  other: PALETTE.other,
};

function statusColor(st) {
  return STATUS_COLORS[statusClass(st)];
}

// Makes a missile from a received connection (already taken off the queue).
function launch(c) {
  const ip = c && c.ip ? String(c.ip) : '?';
  const st = Math.trunc(Number(c && c.status));
  const status = Number.isFinite(st) ? st : 0;
  const h = hashStr(ip);
  const dot = landDots[h % landDots.length];
  const p = clamp(queue.length / 400, 0, 1);
  const [tMin, tMax] = CONFIG.MISSILE_TIME_S;
  // A located connection starts at its place on the map, the others at the
  // land dot of their address.
  const geo = c && c.geo;
  const at = geoStart(geo, h);
  const m = {
    ip, status, color: statusColor(status), hash: h,
    // The public view sends the user agent's class instead of its text.
    uaText: c && typeof c.ua !== 'string' && typeof c.ua_class === 'string'
      ? describeUAClass(c.ua_class)
      : describeUA(c && typeof c.ua === 'string' ? c.ua : ''),
    sx: at ? at[0] : dot[0], sy: at ? at[1] : dot[1] + rand(-3, 3),
    u: 0.04 + (((h >>> 8) % 1000) / 1000) * 0.92,
    tx: 0, ty: 0, t: 0,
    dur: rand(tMin, tMax) * (1 - 0.55 * p),
    done: false, fade: 1,
  };
  const place = geoPlace(geo);
  if (place) m.place = place;
  if (c && typeof c.host === 'string' && c.host) m.host = c.host;
  if (c && typeof c.vhost === 'string' && c.vhost) m.vhost = c.vhost;
  // A record without an address (the public view) is named by its place.
  if (!(c && c.ip) && place) m.anonymous = true;
  missiles.push(m);
}

// The hit of missile m at frame time now (seconds).
function impact(m, now) {
  serverHit(m);
  stats.hits += 1;
  const big = m.status >= 500 ? 1.4 : m.status >= 400 ? 1.15 : 1;
  // With reduced motion no sparks fly and nothing shakes: the ring stands
  // still and fades soon (a still ring). Light mode (light.js): fewer sparks
  // from its first step, no ring at its last.
  const still = Motion.reduced;
  if (!still) {
    let count = Math.round((missiles.length > 150 ? 50 : 110) * big);
    if (lightLevel >= 1) count = Math.ceil(LIGHT_SPARKS * count);
    renderer.burst(m.tx, m.ty, m.color, count, 230 * big, now);
  }
  if (lightLevel < LIGHT_STEPS) rings.push({ x: m.tx, y: m.ty, r: 0, max: 26 * big + rand(0, 10), life: 1, color: m.color, still });
  if (!still) shake = Math.min(6, shake + 1.2 * big);
}

// Fixed styles of one status colour, made on first use and kept with the
// colour array: the head's glow, the label and the ring's fill and outline.
const stylesOf = (() => {
  const colorStyles = new WeakMap();
  function stylesOf(c) {
    let st = colorStyles.get(c);
    if (!st) {
      st = { glow: rgb(c, 0.25), label: rgb(c, 0.95), ringFill: rgb(c, 0.18), ring: rgb(c) };
      colorStyles.set(c, st);
    }
    return st;
  }
  return stylesOf;
})();

// A missile's label: its address, with the number of its missiles in
// flight when more than one, then its city (or country code) and the host
// it reaches, when the server gives them.
function labelText(m, n = 1) {
  let t = m.anonymous ? m.place : m.ip;
  if (n > 1) t += ` ×${n}`;
  if (m.place && !m.anonymous) t += ` · ${m.place}`;
  if (m.host) t += ` → ${m.host}`;
  if (m.vhost) t += ` @ ${m.vhost}`;
  return t;
}

// The last text written to each counter, so the DOM is touched only on change.
const showCounter = (() => {
  const shownText = { score: '0', flying: '0', hits: '0' };
  function showCounter(id, text) {
    if (shownText[id] !== text) {
      shownText[id] = text;
      $(id).textContent = text;
    }
  }
  return showCounter;
})();

// The counters of the head-up display, brought up to date.
function showCounters() {
  if (stats.shownScore < stats.score) {
    const step = Math.max(1, Math.ceil((stats.score - stats.shownScore) * 0.12));
    stats.shownScore = Math.min(stats.score, stats.shownScore + step);
  }
  showCounter('score', NUM_ES.format(stats.shownScore));
  let flying = 0;
  for (const m of missiles) if (!m.done) flying++;
  showCounter('flying', queue.length ? `${flying} (+${queue.length})` : String(flying));
  showCounter('hits', NUM_ES.format(stats.hits));
}

// One animation frame, at realMs on the frames' clock.
function frame(realMs) {
  // Live mode's discards go by the clock, paused or not.
  if (CONFIG.LIVE) discardStale(realMs);
  // The scene's time (pause.js): null while paused with nothing to redraw.
  const nowMs = Pause.frameTime(realMs);
  if (nowMs === null) {
    showCounters();
    requestAnimationFrame(frame);
    return;
  }
  if (last === null) last = nowMs;
  noteFrameTime(nowMs - last);
  const now = nowMs / 1000;
  const dt = clamp((nowMs - last) / 1000, 0, 0.05);
  last = nowMs;
  const { W, H, dpr } = stage;
  const g = gameCtx;
  const r = renderer;

  // Launches, spread over about one poll interval.
  const rate = queue.length / Math.max(0.25, CONFIG.POLL_INTERVAL_MS / 1000) + 1;
  spawnAcc += rate * dt;
  while (spawnAcc >= 1 && queue.length && missiles.length < CONFIG.MAX_ACTIVE_MISSILES) {
    launch(queue.shift());
    spawnAcc -= 1;
  }
  if (!queue.length) spawnAcc = Math.min(spawnAcc, 1);

  // Shake.
  shake *= 0.88;
  const sx = rand(-shake / 2, shake / 2);
  const sy = rand(-shake / 2, shake / 2);
  g.setTransform(dpr, 0, 0, dpr, sx * dpr, sy * dpr);
  g.clearRect(-10, -10, W + 20, H + 20);
  r.begin(sx, sy);

  drawServer(now, dt, sx, sy);

  // Without decluttering, labels are drawn only below 220 missiles on screen.
  const labels = CONFIG.SHOW_LABELS && (CONFIG.DECLUTTER || missiles.length < 220);
  const noted = [];
  const s = srv;
  g.lineCap = 'round';
  // In light mode from its second step, trails start LIGHT_TRAIL of the way
  // back from the head.
  const trailFrom = lightLevel >= 2 ? 1 - LIGHT_TRAIL : 0;
  // Trails and heads, newest first.
  for (let i = missiles.length - 1; i >= 0; i--) {
    const m = missiles[i];
    m.tx = s.cx + s.cw * m.u;
    m.ty = s.y;
    let inFlight = false;
    if (!m.done) {
      m.t += dt / m.dur;
      if (m.t >= 1) {
        m.t = 1;
        m.done = true;
        impact(m, now);
      } else {
        inFlight = true;
      }
    } else {
      m.fade -= 1.6 * dt;
      if (m.fade <= 0) {
        missiles.splice(i, 1);
        continue;
      }
    }
    const k = m.t * m.t * (1.4 - 0.4 * m.t);
    const hx = m.sx + (m.tx - m.sx) * k;
    const hy = m.sy + (m.ty - m.sy) * k;
    // The trail, 1.6 wide, from transparent at the start to 0.9 x fade at the
    // head; a trail of no length draws nothing. In light mode it starts
    // trailFrom of the way along; with reduced motion only its part nearest
    // the head, Motion.TRAIL_PX long (times the scene's scale), is drawn.
    const x0 = trailFrom ? m.sx + (hx - m.sx) * trailFrom : m.sx;
    const y0 = trailFrom ? m.sy + (hy - m.sy) * trailFrom : m.sy;
    const len = Math.hypot(hx - x0, hy - y0);
    const keep = Motion.reduced ? Math.min(len, Motion.TRAIL_PX * stage.z) : len;
    if (keep < len) r.trail(hx + ((x0 - hx) * keep) / len, hy + ((y0 - hy) * keep) / len, hx, hy, keep, m.color, m.fade);
    else if (len > 1e-6) r.trail(x0, y0, hx, hy, len, m.color, m.fade);
    if (inFlight) {
      r.head(hx, hy, m.color);
      if (CONFIG.SHAPES) StatusMarks.add(hx, hy, m.status);
      if (labels) noted.push([m, hx, hy]);
    }
  }
  r.endMissiles();
  if (CONFIG.SHAPES) StatusMarks.draw(g);

  // Labels under the missiles in flight.
  const fIP = clamp(W / 110, 9, 12 * stage.z);
  const fUA = Math.max(8, fIP - 2);
  if (CONFIG.DECLUTTER) {
    if (noted.length) drawDeclutteredLabels(g, noted, fIP, fUA, nowMs);
    else drawnLabels = [];
  } else if (noted.length) {
    g.textAlign = 'center';
    g.textBaseline = 'alphabetic';
    g.font = `${fIP}px ${MONO}`;
    for (const [m, x, y] of noted) {
      g.fillStyle = stylesOf(m.color).label;
      g.fillText(labelText(m), x, y + 16);
    }
    if (CONFIG.SHOW_UA) {
      g.font = `${fUA}px ${MONO}`;
      g.fillStyle = 'rgba(205,218,245,.72)';
      for (const [m, x, y] of noted) g.fillText(m.uaText, x, y + 16 + fUA + 3);
    }
  }

  // Rings, flickering white ten times a second; a still ring keeps to half
  // its size, does not flicker and fades in a third of a second.
  const white = Math.floor(20 * now) % 2 === 1;
  g.lineWidth = 2;
  for (let i = rings.length - 1; i >= 0; i--) {
    const ring = rings[i];
    ring.life -= (ring.still ? 3 : 1.8) * dt;
    if (ring.life <= 0) {
      rings.splice(i, 1);
      continue;
    }
    ring.r = ring.still ? 0.5 * ring.max : ring.max * (1 - ring.life * ring.life);
    r.ring(ring, white && !ring.still);
  }
  g.globalAlpha = 1;

  // Sparks, the renderer's last part of the frame.
  r.sparks(now, sx, sy, dt);

  showCounters();
  requestAnimationFrame(frame);
}
