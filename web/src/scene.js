// Scene: sky, dotted map, ground, rack server.
// The fixed stage the connections fall on: a starry sky, a dotted world map
// whose land dots launch the missiles, a wavy ground line and one rack server
// whose LEDs, bays, fans, ports and LCD react to every impact.

// The layers: background (redrawn per layout), the server's fixed parts
// (per layout, moved by the shake), game (per frame), without a graphics
// processor the missiles' layer of the layer worker (layers.js), and fx
// (WebGL on a graphics processor: the renderer's trails, heads, rings, hot
// spots and sparks over the game layer; unused by the other renderers).
const bgCanvas = $('bg');
const gameCanvas = $('game');
const fxCanvas = $('fx');
const bgCtx = bgCanvas.getContext('2d');
const gameCtx = gameCanvas.getContext('2d');

// Optional pictures for the map and the server, once loaded.
let mapImg = null;
let serverImg = null;

// Map band latitudes (equirectangular, no Antarctica).
const LAT_TOP = 82;
const LAT_BOT = -56;

// Panel LED colours, from the palette (palette.js).
const C_BLUE = PALETTE.ledBlue;
const C_GREEN = PALETTE.ledGreen;
const C_AMBER = PALETTE.ledAmber;
const C_RED = PALETTE.ledRed;

// Window size, the heights of the map band and the ground line, and z, the
// scale of the server, its texts and the labels (1 but in wall mode).
const stage = { W: 0, H: 0, dpr: 1, z: 1, mapTop: 0, mapBot: 0, groundY: 0 };
// Launch points, [x, y], rebuilt by every layout.
let landDots = [];
// The server record (geometry and animated state), rebuilt by every layout.
let srv = null;
// The server's fixed parts, painted once per layout into a canvas of their
// own between the background and the game canvas, which the frames move by
// their shake (placeServerStatic) instead of drawing it again.
const srvStatic = document.createElement('canvas');
srvStatic.id = 'server';
stageLayers(bgCanvas).append(srvStatic);
const srvStaticCtx = srvStatic.getContext('2d');
// Digit grouping in the page's language (i18n.js): "es" unless ?lang= picks
// another.
const NUM_ES = new Intl.NumberFormat(TEXT.locale);

// Sizes the canvases and rebuilds the whole scene for the current window.
function layout() {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const dpr = Math.min(2, window.devicePixelRatio || 1);
  // Wall mode scales with the window from 1280x720 up to three times that.
  const z = CONFIG.WALL ? clamp(Math.min(W / 1280, H / 720), 1, 3) : 1;
  Object.assign(stage, { W, H, dpr, z });
  stage.mapTop = Math.max(40, 0.07 * H);
  stage.groundY = H - clamp(0.05 * H, 14, 36 * z);
  for (const cv of [bgCanvas, gameCanvas]) {
    cv.width = Math.round(W * dpr);
    cv.height = Math.round(H * dpr);
  }
  bgCtx.setTransform(dpr, 0, 0, dpr, 0, 0);
  gameCtx.setTransform(dpr, 0, 0, dpr, 0, 0);
  pickRenderer().resize(W, H, dpr);
  buildServer();
  renderServerStatic();
  stage.mapBot = stage.mapTop + 0.6 * (srv.y - stage.mapTop);
  drawBackground();
}

// Mulberry32: a small seeded generator, so every layout of one size gets the
// same stars.
function mulberry(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = Math.imul(s ^ (s >>> 15), s | 1);
    t = (t + Math.imul(t ^ (t >>> 7), t | 61)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Even-odd crossing test.
function pointInPoly(x, y, poly) {
  let inside = false;
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
    const xi = poly[i][0], yi = poly[i][1];
    const xj = poly[j][0], yj = poly[j][1];
    if ((yi > y) !== (yj > y) && x < xj + ((y - yj) * (xi - xj)) / (yi - yj)) inside = !inside;
  }
  return inside;
}

function isLand(lon, lat) {
  for (const poly of LAND) if (pointInPoly(lon, lat, poly)) return true;
  return false;
}

// Sky, stars, the map (dotted or a picture) with its launch points, ground.
function drawBackground() {
  const { W, H, mapTop, mapBot, groundY } = stage;
  const c = bgCtx;
  c.clearRect(0, 0, W, H);
  const sky = c.createLinearGradient(0, 0, 0, H);
  sky.addColorStop(0, '#070b1d');
  sky.addColorStop(0.6, '#05070f');
  sky.addColorStop(1, '#0b0612');
  c.fillStyle = sky;
  c.fillRect(0, 0, W, H);

  const r = mulberry(7);
  for (let i = 0; i < (W * H) / 5000; i++) {
    const a = 0.15 + 0.4 * r();
    const x = r() * W;
    const y = r() * groundY;
    const w = r() < 0.1 ? 1.6 : 1;
    const h = r() < 0.1 ? 1.6 : 1;
    c.fillStyle = `rgba(200,220,255,${a})`;
    c.fillRect(x, y, w, h);
  }

  landDots = [];
  const mh = mapBot - mapTop;
  if (mapImg) {
    c.globalAlpha = 0.55;
    c.drawImage(mapImg, 0, mapTop, W, mh);
    c.globalAlpha = 1;
    for (let i = 0; i < 400; i++) {
      const x = r() * W;
      landDots.push([x, mapTop + r() * mh]);
    }
  } else {
    const step = clamp(Math.min(W / 130, mh / 50), 4, 12);
    const dotR = 0.28 * step;
    const land = new Path2D();
    const sea = new Path2D();
    for (let row = 0; ; row++) {
      const y = mapTop + step / 2 + row * step;
      if (y >= mapBot) break;
      const lat = LAT_TOP - ((y - mapTop) / mh) * (LAT_TOP - LAT_BOT);
      const gridRow = Math.floor(y / step) % 6 === 0;
      for (let col = 0; ; col++) {
        const x = step / 2 + col * step;
        if (x >= W) break;
        const lon = -180 + (x / W) * 360;
        if (isLand(lon, lat)) {
          landDots.push([x, y]);
          land.moveTo(x + dotR, y);
          land.arc(x, y, dotR, 0, Math.PI * 2);
        } else if (gridRow && Math.floor(x / step) % 6 === 0) {
          sea.rect(x - 0.5, y - 0.5, 1, 1);
        }
      }
    }
    c.fillStyle = 'rgba(70,140,255,0.07)';
    c.fill(sea);
    c.fillStyle = 'rgba(70,140,255,0.38)';
    c.fill(land);
    if (!landDots.length) landDots.push([W / 2, mapTop]);
  }

  // Ground: a gentle double sine, sampled every 8 px (and at the right edge).
  const gy = (x) => groundY + 3 * Math.sin(0.03 * x) + 4 * Math.sin(0.011 * x);
  const line = new Path2D();
  line.moveTo(0, gy(0));
  let x = 8;
  for (; x < W; x += 8) line.lineTo(x, gy(x));
  line.lineTo(W, gy(W));
  const area = new Path2D(line);
  area.lineTo(W, H);
  area.lineTo(0, H);
  area.closePath();
  const earth = c.createLinearGradient(0, groundY, 0, H);
  earth.addColorStop(0, '#1a0f2e');
  earth.addColorStop(1, '#07040c');
  c.fillStyle = earth;
  c.fill(area);
  c.strokeStyle = 'rgba(255,77,106,.55)';
  c.lineWidth = 1.5;
  c.stroke(line);
}

// The server's geometry for the current stage, with its animated state at rest.
function buildServer() {
  const { W, H, groundY, z } = stage;
  let h = clamp(0.32 * H, 110, 300 * z);
  const w = Math.min(W - 24, clamp(Math.max(2.5 * h, 0.5 * W), 260, 860 * z));
  h = Math.min(h, w / 1.75);
  const x = (W - w) / 2;
  const y = groundY - h;
  const ear = clamp(0.03 * w, 8, 20 * z);
  const cx = x + ear;
  const cw = w - 2 * ear;
  const th = 0.26 * h;
  const bh = 0.46 * h;
  const fh = h - th - bh;
  const pad = Math.max(3, 0.025 * h);

  // Top panel.
  const midY = y + th / 2;
  const power = { x: cx + 2 * pad + 0.24 * th, y: midY, r: 0.2 * th };
  const ls = clamp(0.42 * th, 13, 30 * z);
  const ledR = clamp(0.065 * th, 1.8, 4 * z);
  const leds = ['pwr', 'net', 'hdd', 'err'].map((k, i) => ({
    k, x: power.x + 0.42 * th + ls * (i + 0.5), y: midY - 0.1 * th,
  }));
  const ledLabelY = midY + 0.24 * th;
  const logoW = clamp(0.16 * cw, 54, 150 * z);
  const lcdX = leds[3].x + 0.5 * ls + 2 * pad;
  const lcd = { x: lcdX, y: y + 0.15 * th, w: Math.max(0, cx + cw - logoW - 4 * pad - lcdX), h: 0.7 * th };
  const logo = { x: cx + cw - 2 * pad, y: midY, size: clamp(Math.min(0.24 * th, logoW / 5.4), 7, 18 * z) };

  // Disk bays.
  const rows = h >= 160 ? 2 : 1;
  const cols = clamp(Math.round(cw / ((rows === 2 ? 62 : 54) * z)), 4, 14);
  const bx0 = cx + pad;
  const by0 = y + th + 0.6 * pad;
  const bw = (cw - 2 * pad) / cols;
  const rowH = (bh - 1.2 * pad) / rows;
  const bays = [];
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) {
      const b = { x: bx0 + c * bw + 1.5, y: by0 + r * rowH + 1.5, w: bw - 3, h: rowH - 3 };
      const lr = clamp(0.045 * b.h, 1.5, 3 * z);
      Object.assign(b, {
        n: r * cols + c, act: 0, warn: 0, fault: 0, lr,
        l1: { x: b.x + b.w - 3 * lr, y: b.y + 0.11 * b.h },
        l2: { x: b.x + b.w - 7 * lr, y: b.y + 0.11 * b.h },
      });
      bays.push(b);
    }
  }

  // Bottom band: fans, network ports, USB sockets.
  const fy = y + th + bh;
  const vent = { x: cx + pad, y: fy + pad, w: 0.5 * cw, h: fh - 2 * pad };
  const nf = clamp(Math.floor(vent.w / (1.05 * fh)), 1, 5);
  const fr = Math.min(0.46 * vent.h, 0.44 * (vent.w / nf));
  const fans = [];
  for (let i = 0; i < nf; i++) fans.push({ x: vent.x + (vent.w * (i + 0.5)) / nf, y: vent.y + vent.h / 2, r: fr });
  const limit = cx + cw - 2 * pad;
  const pw = clamp(0.4 * fh, 10, 28 * z);
  const ph = 0.82 * pw;
  const gap = 0.35 * pw;
  const py = fy + (fh - ph) / 2 - 0.06 * fh;
  const ports = [];
  let px = vent.x + vent.w + 3 * pad;
  while (ports.length < 4 && px + pw <= limit) {
    ports.push({ x: px, y: py, w: pw, h: ph, act: 0 });
    px += pw + gap;
  }
  const usb = [];
  const ux = px + gap;
  const uw = 0.75 * pw;
  const uh = 0.32 * pw;
  for (let i = 0; i < 2 && ux + uw <= limit; i++) {
    usb.push({ x: ux, y: fy + fh / 2 + (i - 0.5) * 1.8 * uh - uh / 2, w: uw, h: uh });
  }

  srv = {
    x, y, w, h, ear, cx, cw, th, bh, fh, pad,
    flash: 0, load: 0, fanA: 0, hot: [], recent: [], led: { net: 0, hdd: 0, err: 0 },
    power, leds, ledR, ledLabelY, lcd, logo,
    bays, rows, cols, bx0, bw,
    vent, fans, ports, usb,
    sm: 4,
  };
}

function circlePath(c, x, y, r) {
  c.beginPath();
  c.arc(x, y, r, 0, Math.PI * 2);
}

// Paints the server's fixed parts into srvStatic, in the server's own place
// offset by the margin sm.
function renderServerStatic() {
  const s = srv;
  const { dpr } = stage;
  const c = srvStaticCtx;
  srvStatic.width = Math.ceil((s.w + 2 * s.sm) * dpr);
  srvStatic.height = Math.ceil((s.h + 2 * s.sm) * dpr);
  srvStatic.style.width = `${srvStatic.width / dpr}px`;
  srvStatic.style.height = `${srvStatic.height / dpr}px`;
  srvStatic.style.willChange = 'transform';
  placeServerStatic(0, 0);
  c.setTransform(dpr, 0, 0, dpr, -(s.x - s.sm) * dpr, -(s.y - s.sm) * dpr);
  c.clearRect(s.x - s.sm, s.y - s.sm, s.w + 2 * s.sm, s.h + 2 * s.sm);
  if (serverImg) {
    c.drawImage(serverImg, s.x, s.y, s.w, s.h);
    return;
  }
  const { x, y, w, h, ear, cx, cw, th, bh, fh } = s;
  c.lineWidth = 1;

  // Rack ears with two slotted screws each.
  for (const ex of [x, x + w - ear]) {
    rr(c, ex, y + 1, ear, h - 2, 2);
    c.fillStyle = '#151c2e';
    c.fill();
    c.strokeStyle = '#2c3a5c';
    c.stroke();
    const sr = 0.24 * ear;
    for (const sy of [y + 0.14 * h, y + 0.86 * h]) {
      const sx = ex + ear / 2;
      circlePath(c, sx, sy, sr);
      c.fillStyle = '#0a0e18';
      c.fill();
      c.strokeStyle = '#45578a';
      c.stroke();
      c.beginPath();
      c.moveTo(sx - 0.6 * sr, sy);
      c.lineTo(sx + 0.6 * sr, sy);
      c.stroke();
    }
  }

  // Chassis, top highlight, grooves between the bands, brushed top panel.
  rr(c, cx, y, cw, h, 3);
  const body = c.createLinearGradient(0, y, 0, y + h);
  body.addColorStop(0, '#232d48');
  body.addColorStop(0.5, '#141b2e');
  body.addColorStop(1, '#0d1222');
  c.fillStyle = body;
  c.fill();
  c.strokeStyle = 'rgba(120,170,255,.5)';
  c.lineWidth = 1.2;
  c.stroke();
  c.lineWidth = 1;
  c.fillStyle = 'rgba(255,255,255,.12)';
  c.fillRect(cx + 3, y + 1, cw - 6, 1);
  for (const g of [y + th, y + th + bh]) {
    c.fillStyle = '#060912';
    c.fillRect(cx + 1, g - 1, cw - 2, 2);
    c.fillStyle = 'rgba(255,255,255,.05)';
    c.fillRect(cx + 1, g + 1, cw - 2, 1);
  }
  c.fillStyle = 'rgba(255,255,255,.022)';
  for (let ly = y + 3; ly < y + th - 2; ly += 2) c.fillRect(cx + 2, ly, cw - 4, 1);

  // Power button socket.
  circlePath(c, s.power.x, s.power.y, 1.25 * s.power.r);
  c.fillStyle = '#0a0e18';
  c.fill();
  c.strokeStyle = '#3a4a74';
  c.lineWidth = 1.5;
  c.stroke();
  c.lineWidth = 1;

  // LED sockets and their labels.
  c.textAlign = 'center';
  c.textBaseline = 'middle';
  c.font = `${clamp(0.15 * th, 6, 10 * stage.z)}px ${MONO}`;
  for (const l of s.leds) {
    circlePath(c, l.x, l.y, s.ledR + 1.2);
    c.fillStyle = '#05070d';
    c.fill();
    c.fillStyle = '#6c7a99';
    c.fillText(l.k.toUpperCase(), l.x, s.ledLabelY);
  }

  // LCD frame.
  const L = s.lcd;
  if (L.w > 40) {
    rr(c, L.x - 3, L.y - 3, L.w + 6, L.h + 6, 3);
    c.fillStyle = '#05070d';
    c.fill();
    rr(c, L.x, L.y, L.w, L.h, 2);
    c.fillStyle = '#021309';
    c.fill();
    c.strokeStyle = 'rgba(77,255,136,.28)';
    c.stroke();
  }

  // Logo and model line.
  const lg = s.logo;
  c.textAlign = 'right';
  c.fillStyle = '#cfdbf7';
  c.font = `bold ${lg.size}px ${MONO}`;
  c.fillText('STORMTAP', lg.x, lg.y - 0.3 * lg.size);
  c.fillStyle = '#6c7a99';
  c.font = `${Math.max(6, 0.55 * lg.size)}px ${MONO}`;
  c.fillText(`ST-9000 · ${s.bays.length} BAYS`, lg.x, lg.y + 0.55 * lg.size);

  // Disk bays: caddy, number, LED sockets, grille, handle.
  c.textAlign = 'left';
  c.font = `${clamp(0.13 * s.bays[0].h, 6, 10 * stage.z)}px ${MONO}`;
  for (const b of s.bays) {
    rr(c, b.x, b.y, b.w, b.h, 2);
    const caddy = c.createLinearGradient(0, b.y, 0, b.y + b.h);
    caddy.addColorStop(0, '#1a2340');
    caddy.addColorStop(1, '#0e1426');
    c.fillStyle = caddy;
    c.fill();
    c.strokeStyle = '#2c3b60';
    c.stroke();
    if (b.w > 30) {
      c.fillStyle = '#56658a';
      c.fillText(String(b.n).padStart(2, '0'), b.x + 3, b.l1.y);
    }
    c.fillStyle = '#05070d';
    for (const p of [b.l1, b.l2]) {
      circlePath(c, p.x, p.y, b.lr + 1);
      c.fill();
    }
    c.fillStyle = '#060912';
    const gs = Math.max(3, 0.07 * b.h);
    const barH = Math.max(1, 0.45 * gs);
    for (let gy = b.y + 0.24 * b.h; gy < b.y + 0.6 * b.h; gy += gs) c.fillRect(b.x + 0.1 * b.w, gy, 0.8 * b.w, barH);
    rr(c, b.x + 0.08 * b.w, b.y + 0.66 * b.h, 0.84 * b.w, 0.24 * b.h, 2);
    c.fillStyle = '#222e4d';
    c.fill();
    c.strokeStyle = '#3f5284';
    c.stroke();
    c.fillStyle = '#0a0f1c';
    c.fillRect(b.x + 0.2 * b.w, b.y + 0.76 * b.h, 0.6 * b.w, Math.max(1, 0.04 * b.h));
  }

  // Fan area.
  const v = s.vent;
  rr(c, v.x, v.y, v.w, v.h, 2);
  c.fillStyle = '#05070d';
  c.fill();
  c.strokeStyle = '#26324f';
  c.stroke();

  // Network ports: socket, frame, latch notch, gold contacts, label.
  const portFont = clamp(0.13 * fh, 6, 9 * stage.z);
  c.font = `${portFont}px ${MONO}`;
  c.textAlign = 'center';
  s.ports.forEach((p, i) => {
    c.fillStyle = '#04060b';
    c.fillRect(p.x, p.y, p.w, p.h);
    c.strokeStyle = '#4a5c8c';
    c.strokeRect(p.x + 0.5, p.y + 0.5, p.w - 1, p.h - 1);
    c.fillStyle = '#0c111e';
    c.fillRect(p.x + 0.3 * p.w, p.y + 0.72 * p.h, 0.4 * p.w, 0.28 * p.h);
    c.fillStyle = '#b89a45';
    const cw8 = Math.max(0.6, 0.04 * p.w);
    for (let k = 0; k < 8; k++) c.fillRect(p.x + (0.14 + 0.09 * k) * p.w, p.y + 0.32 * p.h, cw8, 0.2 * p.h);
    c.fillStyle = '#56658a';
    c.fillText(`ETH${i}`, p.x + p.w / 2, p.y + p.h + portFont);
  });

  // USB sockets.
  for (const u of s.usb) {
    c.fillStyle = '#04060b';
    c.fillRect(u.x, u.y, u.w, u.h);
    c.strokeStyle = '#4a5c8c';
    c.strokeRect(u.x + 0.5, u.y + 0.5, u.w - 1, u.h - 1);
    c.fillStyle = '#2b62c9';
    c.fillRect(u.x + 0.12 * u.w, u.y + 0.25 * u.h, 0.76 * u.w, 0.3 * u.h);
  }
}

// Puts the server's fixed parts in the server's place, shaken by (sx, sy).
const placeServerStatic = (() => {
  let at = '';
  return function placeServerStatic(sx, sy) {
    const to = `translate(${srv.x - srv.sm + sx}px, ${srv.y - srv.sm + sy}px)`;
    if (to !== at) srvStatic.style.transform = at = to;
  };
})();

// One LED of colour c at level a (0 to 1), with a halo once it is lit.
function led(x, y, r, c, a) {
  const g = gameCtx;
  if (a > 0.05) {
    g.fillStyle = rgb(c, 0.2 * a);
    circlePath(g, x, y, 3.2 * r);
    g.fill();
    const k = 0.4 * a;
    g.fillStyle = rgb(c.map((v) => Math.round(v + (255 - v) * k)), 0.35 + 0.65 * a);
  } else {
    g.fillStyle = rgb(c, 0.12);
  }
  circlePath(g, x, y, r);
  g.fill();
}

// Line i of the LCD L in font size fs with line height lh. In wall mode a
// line wider than the LCD is drawn smaller (down to three quarters) and then
// shortened with an ellipsis, so that no letter is cut at the LCD's edge.
function lcdText(g, text, L, i, fs, lh) {
  const x = L.x + 4;
  const y = L.y + 3 + i * lh;
  if (!CONFIG.WALL) {
    g.fillText(text, x, y);
    return;
  }
  const room = L.w - 8;
  let w = g.measureText(text).width;
  if (w > room) {
    const small = Math.max(0.75 * fs, (fs * room) / w);
    g.font = `${small}px ${MONO}`;
    w = g.measureText(text).width;
    while (w > room && text.length > 1) {
      text = text.slice(0, -2) + '…';
      w = g.measureText(text).width;
    }
  }
  g.fillText(text, x, y);
  lcdLines.push({ text, x, w });
  g.font = `${fs}px ${MONO}`;
}
// The LCD lines of the last drawn frame in wall mode, for the tests.
let lcdLines = [];

// Advances the server's animation by dt seconds and draws it; t is the frame
// time in seconds, (sx, sy) the frame's shake.
function drawServer(t, dt, sx = 0, sy = 0) {
  const s = srv;
  const g = gameCtx;
  const decay = (v, k) => Math.max(0, v - k * dt);
  const blink = (rate) => (Math.floor(t * rate) % 2 === 1 ? 1 : 0.25);

  s.load *= Math.exp(-dt / 3);
  s.flash = decay(s.flash, 2.5);
  s.fanA += dt * (3 + 0.7 * Math.min(s.load, 40));
  s.led.net = decay(s.led.net, 3);
  s.led.hdd = decay(s.led.hdd, 4);
  s.led.err = decay(s.led.err, 0.5);

  placeServerStatic(sx, sy);

  if (!serverImg) {
    // Fans: seven tilted blades behind a wire guard.
    for (const f of s.fans) {
      g.save();
      circlePath(g, f.x, f.y, f.r);
      g.fillStyle = '#03050a';
      g.fill();
      g.clip();
      g.translate(f.x, f.y);
      g.rotate(s.fanA + 0.1 * f.x);
      g.fillStyle = '#26324f';
      for (let i = 0; i < 7; i++) {
        const a = (i * Math.PI * 2) / 7;
        g.beginPath();
        g.ellipse(Math.cos(a) * 0.5 * f.r, Math.sin(a) * 0.5 * f.r, 0.44 * f.r, 0.17 * f.r, a + 0.55, 0, Math.PI * 2);
        g.fill();
      }
      circlePath(g, 0, 0, 0.22 * f.r);
      g.fillStyle = '#364468';
      g.fill();
      g.restore();
      g.beginPath();
      for (const k of [0.98, 0.72, 0.46]) {
        g.moveTo(f.x + k * f.r, f.y);
        g.arc(f.x, f.y, k * f.r, 0, Math.PI * 2);
      }
      g.moveTo(f.x - f.r, f.y);
      g.lineTo(f.x + f.r, f.y);
      g.moveTo(f.x, f.y - f.r);
      g.lineTo(f.x, f.y + f.r);
      g.strokeStyle = 'rgba(130,160,210,.38)';
      g.lineWidth = 1;
      g.stroke();
    }

    // Power button: the power symbol, pulsing slowly, and its ring.
    const p = s.power;
    g.save();
    g.lineCap = 'round';
    g.strokeStyle = rgb(C_BLUE, 0.7 + 0.3 * Math.sin(2 * t));
    g.lineWidth = Math.max(1.5, 0.2 * p.r);
    g.beginPath();
    g.arc(p.x, p.y, 0.7 * p.r, -Math.PI / 2 + 0.7, (3 * Math.PI) / 2 - 0.7);
    g.moveTo(p.x, p.y - 0.9 * p.r);
    g.lineTo(p.x, p.y - 0.2 * p.r);
    g.stroke();
    g.strokeStyle = rgb(C_BLUE, 0.25);
    g.lineWidth = 2;
    circlePath(g, p.x, p.y, 1.25 * p.r);
    g.stroke();
    g.restore();

    // Panel LEDs.
    const lv = s.led;
    const level = {
      pwr: [C_BLUE, 1],
      net: [C_GREEN, lv.net > 0.02 ? blink(22) : 0.35],
      hdd: [C_AMBER, lv.hdd > 0.02 ? blink(30) : 0],
      err: [C_RED, CONFIG.WALL && apiDown ? 1 : lv.err > 0.02 ? blink(4) : 0],
    };
    s.errLevel = level.err[1];
    for (const l of s.leds) led(l.x, l.y, s.ledR, level[l.k][0], level[l.k][1]);

    // Idle disk activity, busier under load.
    if (Math.random() < dt * (1.5 + 2 * s.load)) {
      const b = s.bays[Math.floor(Math.random() * s.bays.length)];
      b.act = Math.max(b.act, 0.5);
    }

    // Bays: activity tint, activity LED, status LED.
    for (const b of s.bays) {
      b.act = decay(b.act, 3);
      b.warn = decay(b.warn, 0.8);
      b.fault = decay(b.fault, 0.35);
      if (b.act > 0.05) {
        g.fillStyle = rgb(C_GREEN, 0.07 * b.act);
        rr(g, b.x, b.y, b.w, b.h, 2);
        g.fill();
      }
      led(b.l1.x, b.l1.y, b.lr, C_GREEN, b.act > 0.05 ? blink(26) * b.act : 0.3);
      if (b.fault > 0.02) led(b.l2.x, b.l2.y, b.lr, C_RED, blink(3));
      else if (b.warn > 0.02) led(b.l2.x, b.l2.y, b.lr, C_AMBER, b.warn);
      else led(b.l2.x, b.l2.y, b.lr, C_BLUE, 0);
    }

    // Network ports: link and activity LEDs.
    for (const pt of s.ports) {
      pt.act = decay(pt.act, 2.5);
      const r = clamp(0.07 * pt.w, 1.2, 2.2 * stage.z);
      led(pt.x + 2 * r, pt.y + 2 * r, r, C_GREEN, 0.9);
      led(pt.x + pt.w - 2 * r, pt.y + 2 * r, r, C_AMBER, pt.act > 0.02 ? blink(28) : 0);
    }

    // LCD: rate and impacts, then the latest connections, under scan lines.
    const L = s.lcd;
    if (L.w > 40) {
      g.save();
      g.beginPath();
      g.rect(L.x, L.y, L.w, L.h);
      g.clip();
      g.fillStyle = 'rgba(77,255,136,0.05)';
      g.fillRect(L.x, L.y, L.w, L.h);
      const fs = clamp(L.h / 4.3, 7, 12 * stage.z);
      const lh = 1.22 * fs;
      const lines = Math.max(1, Math.floor((L.h - 4) / lh));
      g.font = `${fs}px ${MONO}`;
      g.textAlign = 'left';
      g.textBaseline = 'top';
      const cursor = Math.floor(2 * t) % 2 === 1 ? '_' : '';
      lcdLines = [];
      if (CONFIG.WALL && apiDown) {
        g.fillStyle = rgb(C_RED);
        lcdText(g, TEXT.lcdOffline, L, 0, fs, lh);
        g.fillStyle = rgb(C_RED, 0.7);
        if (lines >= 2) lcdText(g, TEXT.lcdRetrying + cursor, L, 1, fs, lh);
      } else if (CONFIG.WALL && waitingInputs.length) {
        // A log the server cannot open: its path, then the reason, for each;
        // the rate below them when there is room.
        let i = 0;
        for (const w of waitingInputs) {
          if (i >= lines) break;
          g.fillStyle = rgb(C_AMBER);
          lcdText(g, TEXT.lcdLogWaiting(w.source), L, i++, fs, lh);
          if (w.reason && i < lines) {
            g.fillStyle = rgb(C_AMBER, 0.7);
            lcdText(g, w.reason, L, i++, fs, lh);
          }
        }
        g.fillStyle = '#9dffc4';
        if (i < lines) lcdText(g, TEXT.lcdRate((s.load / 3).toFixed(1), NUM_ES.format(stats.hits)), L, i, fs, lh);
      } else {
        g.fillStyle = '#9dffc4';
        lcdText(g, TEXT.lcdRate((s.load / 3).toFixed(1), NUM_ES.format(stats.hits)), L, 0, fs, lh);
        // In wall mode the active filter has the second line.
        const top = CONFIG.WALL && FILTER_TEXT && lines >= 2 ? 2 : 1;
        if (top === 2) {
          g.fillStyle = rgb(C_AMBER);
          lcdText(g, TEXT.lcdFilter + FILTER_TEXT, L, 1, fs, lh);
        }
        if (!s.recent.length && lines > top) {
          g.fillStyle = 'rgba(125,255,176,.6)';
          lcdText(g, TEXT.lcdIdle + cursor, L, top, fs, lh);
        }
        for (let i = 0; i < s.recent.length && i + top < lines; i++) {
          const e = s.recent[i];
          g.fillStyle = rgb(e.color, Math.max(0.35, 1 - 0.18 * i));
          lcdText(g, e.text, L, i + top, fs, lh);
        }
      }
      g.fillStyle = 'rgba(0,0,0,.28)';
      g.beginPath();
      for (let ly = L.y; ly < L.y + L.h; ly += 2) g.rect(L.x, ly, L.w, 1);
      g.fill();
      g.restore();
    }
  }

  // Hot spots on the lid, drawn newest first: a radial gradient of the
  // hit's colour, warm white at the centre, at the spot's life as opacity.
  for (let i = s.hot.length - 1; i >= 0; i--) {
    s.hot[i].life -= 1.2 * dt;
    if (s.hot[i].life <= 0) s.hot.splice(i, 1);
  }
  renderer.hotSpots(s.hot, s.y);

  if (s.flash > 0) {
    g.fillStyle = `rgba(200,220,255,${0.07 * s.flash})`;
    g.fillRect(s.cx, s.y, s.cw, s.h);
  }
}

// A hot spot's radius at its life (1 when new, falling to 0).
function hotSpotRadius(life) {
  return 10 + 26 * life;
}

// The hot spot's gradient of each colour on a circle of radius 1, made on
// first use and kept with the colour array.
const hotSpotGradients = new WeakMap();
function hotSpotGradient(c) {
  let grad = hotSpotGradients.get(c);
  if (!grad) {
    grad = gameCtx.createRadialGradient(0, 0, 0, 0, 0, 1);
    grad.addColorStop(0, 'rgba(255,240,200,0.55)');
    grad.addColorStop(0.4, rgb(c, 0.35));
    grad.addColorStop(1, rgb(c, 0));
    hotSpotGradients.set(c, grad);
  }
  return grad;
}

// The hot spot of each colour at its largest, painted once (and again when
// the pixel ratio changes) for the renderers that draw on the game canvas:
// an image draw scaled to the spot's radius costs less than a gradient fill
// and looks the same.
const hotSpotSprites = new WeakMap();
function hotSpotSprite(c) {
  let sp = hotSpotSprites.get(c);
  if (!sp || sp.dpr !== stage.dpr) {
    const side = Math.ceil(2 * hotSpotRadius(1) * stage.dpr);
    const canvas = document.createElement('canvas');
    canvas.width = side;
    canvas.height = side;
    const x = canvas.getContext('2d');
    x.setTransform(side / 2, 0, 0, side / 2, side / 2, side / 2);
    x.fillStyle = hotSpotGradient(c);
    x.fillRect(-1, -1, 2, 2);
    sp = { canvas, dpr: stage.dpr };
    hotSpotSprites.set(c, sp);
  }
  return sp.canvas;
}

// The server's reaction to one missile's impact.
function serverHit(m) {
  const s = srv;
  s.load += 1;
  s.flash = Math.min(1, s.flash + 0.3);
  s.led.net = 1;
  s.led.hdd = 1;
  if (m.status >= 500) s.led.err = 1;

  const col = clamp(Math.floor((m.tx - s.bx0) / s.bw), 0, s.cols - 1);
  const row = (m.hash >>> 3) % s.rows;
  const bay = s.bays[row * s.cols + col];
  bay.act = 1;
  if (m.status >= 500) bay.fault = 1;
  else if (m.status >= 400) bay.warn = 1;

  if (s.ports.length) s.ports[(m.hash >>> 5) % s.ports.length].act = 1;

  s.hot.push({ x: m.tx, life: 1, color: m.color });
  if (s.hot.length > 40) s.hot.shift();

  s.recent.unshift({ text: `${m.ip} ${m.status === 0 ? '---' : m.status} ${m.uaText}`, color: m.color });
  if (s.recent.length > 10) s.recent.length = 10;
}
