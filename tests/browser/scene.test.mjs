// The drawn scene (sky, map, server) and the missiles with their impacts and
// sparks, evaluated in the page. The page is served by request routing with
// an API that answers nothing, the animation loop is stopped and frames are
// driven by hand, so every check is deterministic apart from the documented
// random spreads.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeApi, launch, newPage, screenshot, waitFor } from './lib.mjs';

const EMPTY = { connections: [], next: 0, dropped: 0, pending: 0 };

// Opens the page in a context; frozen: the live frame loop is stopped, so the
// test drives frame() itself.
async function openPage(context, { viewport, frozen = true, init, query } = {}) {
  const p = await newPage(context, { viewport });
  if (init) await p.page.addInitScript(init);
  const api = await fakeApi(p.page, () => EMPTY);
  await p.page.goto(api.url(query));
  await p.page.waitForFunction(() => typeof srv === 'object' && srv !== null && typeof last === 'number');
  if (frozen) {
    // The pending frame runs once more and finds the loop cut.
    await p.page.evaluate(() => new Promise((resolve) => {
      window.requestAnimationFrame = () => { resolve(); return 0; };
    }));
  }
  return p;
}

// In the page: a fresh state with no missiles, rings, queue or shake.
const RESET = `(() => {
  missiles = []; rings = []; shake = 0; spawnAcc = 0; queue.length = 0;
  stats.score = 0; stats.shownScore = 0; stats.hits = 0;
  layout();
})()`;

// The scene's figures for the current window, measured from what was built
// and drawn.
async function geometry(page) {
  return page.evaluate(() => {
    layout();
    let stars = 0;
    const fillRect = bgCtx.fillRect;
    bgCtx.fillRect = function (...a) {
      if (String(this.fillStyle).startsWith('rgba(200, 220, 255')) stars++;
      return fillRect.apply(this, a);
    };
    const texts = [];
    const fillText = srvStaticCtx.fillText;
    srvStaticCtx.fillText = function (t, ...a) { texts.push([t, this.font]); return fillText.call(this, t, ...a); };
    try { drawBackground(); renderServerStatic(); } finally {
      bgCtx.fillRect = fillRect;
      srvStaticCtx.fillText = fillText;
    }
    // The map step is the distance between neighbouring rows of land dots.
    const ys = [...new Set(landDots.map((d) => d[1]))].sort((a, b) => a - b);
    let step = Infinity;
    for (let i = 1; i < ys.length; i++) step = Math.min(step, ys[i] - ys[i - 1]);
    const logo = texts.find(([t]) => t === 'STORMTAP');
    return {
      mapTop: stage.mapTop, mapBot: stage.mapBot, groundY: stage.groundY, dpr: stage.dpr,
      bgWidth: bgCanvas.width, gameHeight: gameCanvas.height,
      x: srv.x, y: srv.y, w: srv.w, h: srv.h, ear: srv.ear,
      rows: srv.rows, cols: srv.cols, bays: srv.bays.length,
      fans: srv.fans.length, ports: srv.ports.length, usb: srv.usb.length,
      logoSize: srv.logo.size, logoFont: logo && logo[1], step, stars,
      model: (texts.find(([t]) => t.startsWith('ST-9000')) || [''])[0],
      lcdWide: srv.lcd.w > 40,
      bayNumbers: texts.filter(([t]) => /^\d\d$/.test(t)).length,
    };
  });
}

const near = (actual, expected, tol, what) =>
  assert.ok(Math.abs(actual - expected) <= tol, `${what}: ${actual}, expected ${expected} ± ${tol}`);

describe('scene and missiles', () => {
  let browser;
  before(async () => { browser = await launch({ viewport: { width: 1920, height: 1080 } }); });
  after(async () => { await browser?.close(); });

  test('geometry for several window sizes', async () => {
    const { page, errors } = await openPage(browser.context);
    const cases = [
      [{ width: 1920, height: 1080 }, {
        mapTop: 75.6, groundY: 1044, x: 530, y: 744, w: 860, h: 300, ear: 20, rows: 2, cols: 13, bays: 26,
        fans: 4, ports: 4, usb: 2, logoSize: 18, mapBot: 476.64, step: 8.02, stars: 415,
      }],
      [{ width: 375, height: 667 }, { w: 351, h: 200.57, rows: 2, cols: 5, bays: 10, fans: 2, ports: 4, usb: 0, step: 4, stars: 51 }],
      [{ width: 800, height: 400 }, { mapTop: 40, h: 128, rows: 1, cols: 7, bays: 7 }],
    ];
    for (const [viewport, want] of cases) {
      await page.setViewportSize(viewport);
      const got = await geometry(page);
      for (const [k, v] of Object.entries(want)) near(got[k], v, 0.01, `${viewport.width}x${viewport.height} ${k}`);
      assert.equal(got.model, `ST-9000 · ${want.bays} BAYS`);
    }
    assert.deepEqual(errors, []);
  });

  test('a very narrow window leaves out the LCD and the bay numbers', async () => {
    const { page } = await openPage(browser.context, { viewport: { width: 160, height: 300 } });
    const got = await geometry(page);
    assert.deepEqual([got.lcdWide, got.bayNumbers, got.bays], [false, 0, 4]);
    const lcdTexts = await page.evaluate(() => {
      const texts = [];
      const ft = gameCtx.fillText;
      gameCtx.fillText = function (t, ...a) { texts.push(t); return ft.call(this, t, ...a); };
      try { drawServer(1, 0.016); } finally { delete gameCtx.fillText; }
      return texts;
    });
    assert.deepEqual(lcdTexts, []);
    const wide = await (async () => { await page.setViewportSize({ width: 1920, height: 1080 }); return geometry(page); })();
    assert.deepEqual([wide.lcdWide, wide.bayNumbers], [true, 26]);
  });

  test('a 2560x1440 window at device scale 3 caps the ratio at 2', async () => {
    const b = await launch({ viewport: { width: 2560, height: 1440 }, deviceScaleFactor: 3 });
    try {
      const { page } = await openPage(b.context);
      const got = await geometry(page);
      assert.equal(got.dpr, 2);
      assert.equal(got.bgWidth, 5120);
      assert.equal(got.gameHeight, 2880);
      assert.deepEqual([got.w, got.h], [860, 300]);
      near(got.step, 12, 1e-9, 'map step');
      assert.match(got.logoFont, /^bold 18px/);
      assert.ok(await page.evaluate(() => srvStatic.width === Math.ceil((srv.w + 8) * 2)));
    } finally {
      await b.close();
    }
  });

  test('seeded generator, map polygons and point test', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate(() => {
      const r = mulberry(7);
      const bounds = LAND.map((p) => [p.length,
        Math.min(...p.map((v) => v[0])), Math.max(...p.map((v) => v[0])),
        Math.min(...p.map((v) => v[1])), Math.max(...p.map((v) => v[1]))]);
      const whole = LAND.every((p) => p.every(([a, b]) => Number.isInteger(a) && Number.isInteger(b)));
      const places = [[-100, 40], [20, 0], [-60, -10], [100, 50], [135, -25], [-30, 30], [-150, 0], [0, -50], [-79, 21]]
        .map(([lon, lat]) => isLand(lon, lat));
      const square = [[0, 0], [10, 0], [10, 10], [0, 10]];
      return { seq: [r(), r(), r()], bounds, whole, places,
        inSquare: [pointInPoly(5, 5, square), pointInPoly(15, 5, square), pointInPoly(5, -1, square)] };
    });
    assert.deepEqual(got.seq, [0.011704753153026104, 0.06195825757458806, 0.97690763277933]);
    assert.deepEqual(got.bounds, [
      [51, -168, -56, 7, 73], [10, -73, -20, 60, 83], [5, -24, -13, 63, 66], [5, -85, -74, 20, 23],
      [29, -81, -35, -55, 12], [130, -10, 180, 1, 78], [10, -6, 2, 50, 59], [5, -10, -6, 52, 55],
      [42, -17, 51, -34, 37], [5, 44, 50, -25, -12], [11, 130, 145, 31, 45], [6, 95, 106, -6, 5],
      [6, 109, 119, -4, 7], [4, 105, 114, -8, -6], [7, 131, 150, -10, -1], [21, 114, 153, -38, -11],
      [9, 167, 178, -46, -34],
    ]);
    assert.ok(got.whole);
    // USA, Congo, Brazil, Mongolia, Australia: land; Atlantic, Pacific, Southern Ocean: sea; Cuba: land.
    assert.deepEqual(got.places, [true, true, true, true, true, false, false, false, true]);
    assert.deepEqual(got.inSquare, [true, false, false]);
  });

  test('background: same stars and dots on relayout; map picture gives 400 launch points; empty band one', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate(() => {
      layout();
      const bg1 = bgCanvas.toDataURL();
      const dots1 = JSON.stringify(landDots);
      layout();
      const same = bgCanvas.toDataURL() === bg1 && JSON.stringify(landDots) === dots1;
      const pic = document.createElement('canvas');
      pic.width = 64; pic.height = 32;
      mapImg = pic;
      layout();
      const withPic = { n: landDots.length,
        inBand: landDots.every(([x, y]) => x >= 0 && x <= stage.W && y >= stage.mapTop && y <= stage.mapBot) };
      mapImg = null;
      // A map band in which no dot lands on any polygon.
      const saved = LAND.splice(0, LAND.length);
      layout();
      const none = landDots.slice();
      LAND.push(...saved);
      layout();
      return { same, withPic, none, W: stage.W, mapTop: stage.mapTop };
    });
    assert.ok(got.same, 'a relayout of the same size repaints the same background');
    assert.deepEqual(got.withPic, { n: 400, inBand: true });
    assert.deepEqual(got.none, [[got.W / 2, got.mapTop]]);
  });

  test('hash, start dot and impact fraction are stable per address', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      launch({ ip: '203.0.113.7', status: 200, ua: 'curl/8.5.0' });
      launch({ ip: '203.0.113.7', status: 404 });
      launch({});
      launch({ ip: '', status: 0 });
      const [a, b, c, d] = missiles;
      const h = hashStr('203.0.113.7');
      return {
        h, u: a.u, sameDot: a.sx === b.sx && a.u === b.u,
        dotOk: a.sx === landDots[h % landDots.length][0] && Math.abs(a.sy - landDots[h % landDots.length][1]) <= 3,
        ua: [a.uaText, b.uaText], none: [c.ip, c.hash === hashStr('?'), c.status, c.color, d.ip],
        utf16: hashStr('ñ') === (Math.imul(2166136261 ^ 0xf1, 16777619) >>> 0),
      };
    }, RESET);
    assert.equal(got.h, 2412736736);
    near(got.u, 0.73184, 1e-9, 'impact fraction');
    assert.ok(got.sameDot && got.dotOk);
    assert.deepEqual(got.ua, ['curl 8 · script', 'sin user-agent']);
    assert.deepEqual(got.none, ['?', true, 0, [197, 140, 255], '?']);
    assert.ok(got.utf16, 'hashes UTF-16 code units');
  });

  test('fall times shrink under queue pressure', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const durs = (waiting) => {
        missiles = [];
        queue.length = 0;
        for (let i = 0; i < waiting; i++) queue.push({ ip: '10.0.0.1' });
        for (let i = 0; i < 300; i++) launch({ ip: `10.0.${i}.1` });
        const d = missiles.map((m) => m.dur);
        return [Math.min(...d), Math.max(...d)];
      };
      return { idle: durs(0), busy: durs(400), half: durs(200) };
    }, RESET);
    const inRange = ([lo, hi], a, b) => lo >= a && hi <= b && hi - lo > 0.5 * (b - a);
    assert.ok(inRange(got.idle, 2.4, 4.2), `idle ${got.idle}`);
    assert.ok(inRange(got.busy, 1.08, 1.89), `busy ${got.busy}`);
    assert.ok(inRange(got.half, 2.4 * 0.725, 4.2 * 0.725), `half ${got.half}`);
  });

  test('launch pacing and the cap on missiles on screen', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      frame(last + 16);
      spawnAcc = 0;
      for (let i = 0; i < 100; i++) queue.push({ ip: `10.1.0.${i}`, status: 200 });
      frame(last + 50); // 100 waiting at 2 s: 51 a second, 2.55 in 50 ms
      const paced = [missiles.length, +spawnAcc.toFixed(2)];
      // Screen full: nothing leaves, the credit grows; freed places fill at once.
      missiles = [];
      for (let i = 0; i < 350; i++) launch({ ip: `10.2.0.${i}` });
      const before = queue.length;
      for (let i = 0; i < 4; i++) frame(last + 50);
      const blocked = [missiles.length, queue.length === before, spawnAcc > 4];
      missiles.splice(0, 5);
      frame(last + 1);
      const refilled = [missiles.length, before - queue.length];
      // An empty queue cuts the credit to 1; a long pause counts as 50 ms.
      queue.length = 0;
      spawnAcc = 7;
      frame(last + 60000);
      return { paced, blocked, refilled, cut: spawnAcc };
    }, RESET);
    assert.deepEqual(got.paced, [2, 0.55]);
    assert.deepEqual(got.blocked, [350, true, true]);
    assert.equal(got.refilled[0], 350);
    assert.ok(got.refilled[1] >= 5, `launched ${got.refilled[1]} after five places freed`);
    assert.ok(got.cut <= 1);
  });

  test('a 60 s pause advances the simulation by one 50 ms step', async () => {
    const { page } = await openPage(browser.context);
    const t = await page.evaluate((reset) => {
      eval(reset);
      launch({ ip: '10.9.9.9', status: 200 });
      const m = missiles[0];
      m.dur = 3;
      frame(last + 60000);
      return m.t;
    }, RESET);
    near(t, 0.05 / 3, 1e-9, 'progress');
  });

  test('light mode: slow frames cut sparks, then trails, then rings, announced; steady frames bring them back', async () => {
    // Opened with the light mode off, so that the frames before the loop
    // stops count for nothing; turned on once frames are driven by hand.
    const { page, errors } = await openPage(browser.context, { query: 'light=0', viewport: { width: 480, height: 270 } });
    const got = await page.evaluate((reset) => {
      eval(reset);
      CONFIG.LIGHT = true;
      // Some 2,500 frames are driven: the server, which none of this
      // touches, is left out of them.
      drawServer = () => {};
      const bursts = [];
      Particles.burst = (x, y, color, count) => bursts.push(count);
      const trails = [];
      const add = TrailLayer.add;
      TrailLayer.add = (x0, y0, x1, y1, ...rest) => { trails.push([x0, y0, x1, y1]); add(x0, y0, x1, y1, ...rest); };
      // Frames of `step` ms for `ms` ms of page time.
      const drive = (ms, step) => { for (let t = 0; t < ms; t += step) frame(last + step); };
      // What one impact and one missile half-way down give at this step.
      const look = () => {
        missiles = [];
        rings = [];
        bursts.length = 0;
        trails.length = 0;
        shake = 0;
        impact({ ip: '198.51.100.4', status: 200, color: statusColor(200), hash: hashStr('198.51.100.4'),
          uaText: '', tx: srv.cx + srv.cw / 2, ty: srv.y }, last / 1000);
        const ring = rings.length;
        launch({ ip: '198.51.100.9', status: 200 });
        const m = missiles[0];
        m.t = 0.5;
        m.dur = 1e9;
        shake = 0;
        frame(last + 16);
        const [x0, y0, x1, y1] = trails[0];
        return { level: lightLevel, shown: !$('light').hidden, text: $('light').textContent,
          sparks: bursts[0], ring, trailFrom: +(Math.hypot(x0 - m.sx, y0 - m.sy) / Math.hypot(x1 - m.sx, y1 - m.sy)).toFixed(3) };
      };
      // The first 3 s of frames are not judged.
      drive(3000, 40);
      const steps = [look()];
      // Three windows of 25 slow frames (40 ms) each step down once; a
      // fourth keeps the lightest step.
      for (let i = 0; i < 4; i++) {
        drive(1000, 40);
        steps.push(look());
      }
      // Long pauses are not slow frames.
      const level = lightLevel;
      for (let i = 0; i < 20; i++) frame(last + 60000);
      const paused = lightLevel === level;
      // Steady frames of 16 ms until the step changes: [step, ms taken].
      const until = () => {
        const from = lightLevel;
        let ms = 0;
        while (lightLevel === from && ms < 30000) {
          frame(last + 16);
          ms += 16;
        }
        return [lightLevel, ms];
      };
      const back = [until(), until(), until()];
      // A step up followed at once by a slow window: the next one waits
      // twice as long.
      drive(1000, 40);
      const relapse = [lightLevel, until(), $('light').hidden];
      return { steps, paused, back, relapse };
    }, RESET);
    const s = got.steps;
    assert.deepEqual(s.map((x) => [x.level, x.shown]), [[0, false], [1, true], [2, true], [3, true], [3, true]]);
    assert.equal(s[1].text, 'modo ligero');
    // Sparks: 110 at full, a quarter (rounded up) from the first step on.
    assert.deepEqual(s.map((x) => x.sparks), [110, 28, 28, 28, 28]);
    // Trails start at their launch point, then 65 % of the way to the head.
    assert.deepEqual(s.map((x) => x.trailFrom), [0, 0, 0.65, 0.65, 0.65]);
    // Rings until the last step.
    assert.deepEqual(s.map((x) => x.ring), [1, 1, 1, 0, 0]);
    assert.ok(got.paused, 'pauses leave the step as it was');
    // One step up after each 5 s of steady frames (whole windows of 1,008 ms).
    assert.deepEqual(got.back.map(([level]) => level), [2, 1, 0]);
    for (const [, ms] of got.back) assert.ok(ms >= 5000 && ms <= 6100, `stepped up after ${ms} ms`);
    const [level, [upTo, ms], hidden] = got.relapse;
    assert.deepEqual([level, upTo, hidden], [1, 0, true]);
    assert.ok(ms >= 10000 && ms <= 11100, `stepped up after ${ms} ms once a step up did not hold`);
    assert.deepEqual(errors, []);
  });

  test('light mode: a layer that lands its frames late steps down as slow frames do, and holds the page back but never steps up alone', async () => {
    const { page, errors } = await openPage(browser.context, { query: 'light=0', viewport: { width: 480, height: 270 } });
    const got = await page.evaluate(() => {
      CONFIG.LIGHT = true;
      // `ms` of the layer's frames (or the page's), each `step` ms apart, of
      // which every `slowEvery`-th lands 40 ms after the one before.
      const layer = (ms, step, slowEvery = 0) => {
        for (let t = 0, i = 1; t < ms; t += step, i++) noteLayerFrame(slowEvery && i % slowEvery === 0 ? 40 : step);
      };
      const frames = (ms) => { for (let t = 0; t < ms; t += 16) noteFrameTime(16); };
      // The first 3 s of each are not judged.
      layer(3000, 16);
      frames(3000);
      const levels = [lightLevel];
      // A window of late layer frames steps down, though the page's frames
      // keep up; layer frames on time do not step up ...
      layer(1000, 40);
      levels.push(lightLevel);
      layer(10000, 16);
      levels.push(lightLevel);
      // ... the page's steady frames do, after 5 s of them.
      frames(4000);
      levels.push(lightLevel);
      frames(1100);
      levels.push(lightLevel);
      // A window with a third of the layer's frames late holds the step.
      layer(1000, 40);
      frames(4000);
      layer(1100, 16, 3);
      frames(4000);
      levels.push(lightLevel);
      frames(1100);
      levels.push(lightLevel);
      return levels;
    });
    assert.deepEqual(got, [0, 1, 1, 1, 0, 1, 0]);
    assert.deepEqual(errors, []);
  });

  test('impacts: sparks, rings and shake per status; server reaction', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const bursts = [];
      const real = Particles.burst;
      Particles.burst = (x, y, color, count, power, t) => bursts.push({ count, power, t });
      const hit = (status, crowd) => {
        missiles = new Array(crowd).fill(null).map(() => ({ done: true, fade: 1 }));
        shake = 0;
        rings = [];
        bursts.length = 0;
        const m = { ip: '198.51.100.4', status, color: statusColor(status), hash: hashStr('198.51.100.4'),
          uaText: 'curl 8 · script', tx: srv.cx + srv.cw / 2, ty: srv.y };
        impact(m, 12.5);
        return { count: bursts[0].count, power: +bursts[0].power.toFixed(6), t: bursts[0].t,
          ring: rings[0].max, shake: +shake.toFixed(6), color: rings[0].color };
      };
      const table = [503, 404, 200, 0].map((st) => [st, hit(st, 0), hit(st, 151).count]);
      Particles.burst = real;
      return table;
    }, RESET);
    const want = {
      503: { count: 154, small: 70, power: 322, ring: [36.4, 46.4], shake: 1.68, color: [255, 77, 106] },
      404: { count: 126, small: 57, power: 264.5, ring: [29.9, 39.9], shake: 1.38, color: [255, 211, 77] },
      200: { count: 110, small: 50, power: 230, ring: [26, 36], shake: 1.2, color: [77, 255, 136] },
      0: { count: 110, small: 50, power: 230, ring: [26, 36], shake: 1.2, color: [197, 140, 255] },
    };
    for (const [st, big, small] of got) {
      const w = want[st];
      assert.equal(big.count, w.count, `${st} count`);
      assert.equal(small, w.small, `${st} count with more than 150 missiles`);
      assert.equal(big.power, w.power, `${st} power`);
      assert.equal(big.t, 12.5);
      assert.ok(big.ring >= w.ring[0] - 1e-9 && big.ring <= w.ring[1] + 1e-9, `${st} ring ${big.ring}`);
      assert.equal(big.shake, w.shake, `${st} shake`);
      assert.deepEqual(big.color, w.color);
    }
  });

  test('server reaction: LEDs, bay states, ports, hot spots and the LCD list', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const mk = (ip, status) => ({ ip, status, color: statusColor(status), hash: hashStr(ip), uaText: 'curl 8 · script',
        tx: srv.cx + srv.cw * 0.5 });
      const bayOf = (m) => srv.bays[((m.hash >>> 3) % srv.rows) * srv.cols
        + clamp(Math.floor((m.tx - srv.bx0) / srv.bw), 0, srv.cols - 1)];
      const m503 = mk('192.0.2.1', 503);
      serverHit(m503);
      const b = bayOf(m503);
      const after503 = { err: srv.led.err, net: srv.led.net, fault: b.fault, act: b.act, flash: srv.flash, load: srv.load,
        port: srv.ports[(m503.hash >>> 5) % srv.ports.length].act };
      // The error LED decays at 0.5/s and the bay fault at 0.35/s: about 2 s and 2.8 s.
      const dt = 0.05;
      let errSteps = 0, faultSteps = 0;
      for (let i = 0; i < 80; i++) {
        drawServer(100 + i * dt, dt);
        if (srv.led.err > 0.02) errSteps++;
        if (b.fault > 0.02) faultSteps++;
      }
      layout();
      const m404 = mk('192.0.2.2', 404);
      serverHit(m404);
      const warn = bayOf(m404).warn;
      serverHit(mk('192.0.2.3', 0));
      const zero = srv.recent[0].text;
      layout();
      for (let i = 0; i < 11; i++) serverHit(mk(`192.0.2.${10 + i}`, 200));
      const recent = srv.recent.map((e) => e.text.split(' ')[0]);
      for (let i = 0; i < 30; i++) serverHit(mk(`192.0.2.${30 + i}`, 200));
      return { after503, errSteps, faultSteps, warn, zero, recent, hot: srv.hot.length };
    }, RESET);
    assert.deepEqual(got.after503, { err: 1, net: 1, fault: 1, act: 1, flash: 0.3, load: 1, port: 1 });
    assert.ok(got.errSteps >= 38 && got.errSteps <= 40, `err LED lit ${got.errSteps} steps`);
    assert.ok(got.faultSteps >= 55 && got.faultSteps <= 57, `fault lit ${got.faultSteps} steps`);
    assert.equal(got.warn, 1);
    assert.equal(got.zero, '192.0.2.3 --- curl 8 · script');
    assert.deepEqual(got.recent, Array.from({ length: 10 }, (_, i) => `192.0.2.${20 - i}`));
    assert.equal(got.hot, 40);
  });

  test('LCD lines: idle rate, waiting prompt until the first impact, then entries', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const capture = (fn) => {
        const texts = [];
        const ft = gameCtx.fillText;
        gameCtx.fillText = function (t, ...a) { texts.push(t); return ft.call(this, t, ...a); };
        try { fn(); } finally { gameCtx.fillText = ft; }
        return texts;
      };
      const idle = capture(() => drawServer(10.6, 0.016));
      const blinkOff = capture(() => drawServer(10.2, 0.016));
      serverHit({ ip: '203.0.113.9', status: 200, color: statusColor(200), hash: 1, uaText: 'Safari 18.1 · macOS', tx: srv.cx + 5 });
      stats.hits = 1234;
      const busy = capture(() => drawServer(11, 0.016));
      // With no impacts for a long while the rate falls towards 0.0.
      for (let i = 0; i < 600; i++) drawServer(12 + i * 0.05, 0.05);
      const later = capture(() => drawServer(50, 0.016));
      return { idle, blinkOff, busy, later };
    }, RESET);
    assert.deepEqual(got.idle, ['0.0 conn/s · 0 recibidas', 'esperando conexiones_']);
    assert.deepEqual(got.blinkOff, ['0.0 conn/s · 0 recibidas', 'esperando conexiones']);
    assert.deepEqual(got.busy, ['0.3 conn/s · 1234 recibidas', '203.0.113.9 200 Safari 18.1 · macOS']);
    assert.equal(got.later[0], '0.0 conn/s · 1234 recibidas');
  });

  test('score count-up, flying and hits display', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      stats.score = 1000;
      const shown = [];
      for (let i = 0; i < 42; i++) {
        frame(last + 16);
        shown.push($('score').textContent);
      }
      stats.score = 1008;
      frame(last + 16);
      const small = stats.shownScore;
      stats.score = 123456;
      for (let i = 0; i < 200; i++) frame(last + 16);
      launch({ ip: '10.0.0.1' });
      launch({ ip: '10.0.0.2' });
      missiles[1].done = true;
      queue.push({ ip: '10.0.0.3' }, { ip: '10.0.0.4' }, { ip: '10.0.0.5' });
      spawnAcc = -100; // keep them waiting for this frame
      stats.hits = 98765;
      frame(last + 16);
      const flyingQueued = $('flying').textContent;
      queue.length = 0;
      frame(last + 16);
      return { shown, small, big: $('score').textContent, flyingQueued, flying: $('flying').textContent, hits: $('hits').textContent };
    }, RESET);
    assert.deepEqual(got.shown.slice(0, 4), ['120', '226', '319', '401']);
    assert.notEqual(got.shown[40], got.shown[41]);
    assert.match(got.shown[41], /^1\.?000$/);
    assert.equal(got.small, 1001, 'a difference of 8 or less moves by 1');
    assert.equal(got.big, '123.456');
    assert.equal(got.flyingQueued, '1 (+3)');
    assert.equal(got.flying, '1');
    assert.equal(got.hits, '98.765');
  });

  test('labels: drawn below 220 missiles, IP only without user agents', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const labelsWith = (n, fading, showUA) => {
        missiles = [];
        for (let i = 0; i < n; i++) launch({ ip: `10.3.${i >> 8}.${i & 255}`, ua: 'curl/8.5.0' });
        for (let i = 0; i < fading; i++) Object.assign(missiles[i], { done: true, t: 1, fade: 1 });
        CONFIG.SHOW_UA = showUA;
        const texts = [];
        const ft = gameCtx.fillText;
        gameCtx.fillText = function (t, ...a) { texts.push(t); return ft.call(this, t, ...a); };
        try { frame(last + 1); } finally { gameCtx.fillText = ft; CONFIG.SHOW_UA = true; }
        return { ips: texts.filter((t) => t.startsWith('10.3.')).length, uas: texts.filter((t) => t === 'curl 8 · script').length };
      };
      return [labelsWith(219, 0, true), labelsWith(220, 5, true), labelsWith(10, 0, false)];
    }, RESET);
    assert.deepEqual(got[0], { ips: 219, uas: 219 });
    assert.deepEqual(got[1], { ips: 0, uas: 0 });
    assert.deepEqual(got[2], { ips: 10, uas: 0 });
  });

  test('WebGL sparks: drawn, one partial upload per frame, whole buffer after a wrap', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const uploads = [];
      const proto = WebGLRenderingContext.prototype;
      const sub = proto.bufferSubData;
      proto.bufferSubData = function (target, offset, data) { uploads.push([offset, data.byteLength]); return sub.call(this, target, offset, data); };
      try {
        const gl = fxCanvas.getContext('webgl');
        const start = Particles.cursor;
        const x = srv.cx + srv.cw / 2;
        Particles.burst(x, srv.y, [77, 255, 136], 110, 230, 5);
        Particles.burst(x, srv.y, [77, 255, 136], 10, 230, 5);
        Particles.draw(5.1, 0, 0);
        const px = new Uint8Array(gl.drawingBufferWidth * gl.drawingBufferHeight * 4);
        gl.readPixels(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight, gl.RGBA, gl.UNSIGNED_BYTE, px);
        let lit = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 0) lit++;
        const first = uploads.splice(0);
        Particles.draw(5.2, 0, 0); // nothing new: no upload
        const idle = uploads.splice(0);
        // Long after their lives every slot is invisible again.
        Particles.draw(60, 0, 0);
        gl.readPixels(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight, gl.RGBA, gl.UNSIGNED_BYTE, px);
        let litLater = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 0) litLater++;
        // Wrap the write cursor past the last slot.
        Particles.burst(x, srv.y, [255, 77, 106], 40000 - Particles.cursor + 3, 230, 61);
        Particles.draw(61.01, 0, 0);
        return { start, first, idle, lit, litLater, wrap: uploads.splice(0), cursor: Particles.cursor };
      } finally {
        proto.bufferSubData = sub;
      }
    }, RESET);
    assert.deepEqual(got.first, [[got.start * 40, 120 * 40]]);
    assert.deepEqual(got.idle, []);
    assert.ok(got.lit > 50, `lit pixels ${got.lit}`);
    assert.equal(got.litLater, 0);
    assert.deepEqual(got.wrap, [[0, 40000 * 40]]);
    assert.equal(got.cursor, 3);
  });

  test('WebGL sparks: drawing the part of the ring that can be alive gives the picture of all 40,000 slots', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const gl = fxCanvas.getContext('webgl');
      const proto = WebGLRenderingContext.prototype;
      const drawArrays = proto.drawArrays;
      let calls = [];
      const record = function (mode, first, count) { calls.push([first, count]); return drawArrays.call(this, mode, first, count); };
      const pixels = () => {
        const px = new Uint8Array(gl.drawingBufferWidth * gl.drawingBufferHeight * 4);
        gl.readPixels(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight, gl.RGBA, gl.UNSIGNED_BYTE, px);
        return px;
      };
      // The same frame once as the page draws it and once with every slot.
      const compare = (t) => {
        calls = [];
        proto.drawArrays = record;
        Particles.draw(t, 0, 0);
        const part = pixels();
        const drawn = calls.reduce((n, [, c]) => n + c, 0);
        const parts = calls.length;
        // Every slot once, from the first slot the page draws round the
        // ring (additive blending rounds per write, so the order is kept).
        let once = false;
        proto.drawArrays = function (mode, first) {
          if (once) return;
          once = true;
          drawArrays.call(this, mode, first, 40000 - first);
          if (first > 0) drawArrays.call(this, mode, 0, first);
        };
        Particles.draw(t, 0, 0);
        if (!once) drawArrays.call(gl, gl.POINTS, 0, 40000);
        const all = pixels();
        let lit = 0;
        let diff = 0;
        for (let i = 3; i < part.length; i += 4) if (part[i] > 0) lit++;
        for (let i = 0; i < part.length; i++) if (part[i] !== all[i]) diff++;
        return { drawn, parts, lit, diff };
      };
      try {
        const x = srv.cx + srv.cw / 2;
        const colors = [[77, 255, 136], [255, 77, 106], [77, 210, 255]];
        // Three bursts a frame at 60 frames a second for 2.5 s: the cursor
        // wraps past the last slot and the oldest sparks have died.
        let t = 1000;
        for (let f = 0; f < 150; f++) {
          t += 1 / 60;
          for (let b = 0; b < 3; b++) Particles.burst(x + 60 * (b - 1), srv.y, colors[b], 110, 230, t);
        }
        const wrapped = compare(t);
        // A burst stamped earlier than those before it is still drawn.
        Particles.burst(x, srv.y, colors[0], 110, 230, 400);
        const older = compare(400.5);
        // Long after every life, nothing is drawn at all.
        const late = compare(t + 10);
        return { wrapped, older, late };
      } finally {
        proto.drawArrays = drawArrays;
      }
    }, RESET);
    // 150 frames of 330 sparks wrap the ring; what can still be alive at the
    // last frame was written within the longest life (1.7 s, 102 frames).
    assert.equal(got.wrapped.parts, 2);
    assert.ok(got.wrapped.drawn <= 104 * 330 && got.wrapped.drawn >= 100 * 330, `drawn ${got.wrapped.drawn}`);
    assert.ok(got.wrapped.lit > 1000, `lit ${got.wrapped.lit}`);
    assert.equal(got.wrapped.diff, 0);
    assert.ok(got.older.lit > 50, `lit ${got.older.lit}`);
    assert.equal(got.older.diff, 0);
    assert.deepEqual({ drawn: got.late.drawn, lit: got.late.lit, diff: got.late.diff }, { drawn: 0, lit: 0, diff: 0 });
  });

  test('trails, heads, rings and hot spots in WebGL look as on the main canvas and leave the state alike', async () => {
    const { page, errors } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      // Software WebGL here: the page keeps these shapes on the main canvas.
      const software = Trails === null && Particles.shapes === false;
      const cv = document.createElement('canvas');
      const gpu = createParticles(cv, true);
      const shapes = createTrails(gpu.gl);
      const gl = gpu.gl;
      const useGpu = (on) => {
        Particles = on ? gpu : createParticles(document.createElement('canvas'));
        Trails = on ? shapes : null;
        layout();
      };
      // A seeded generator, so both ways see the same random numbers.
      let seed = 1;
      Math.random = () => {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        return seed / 4294967296;
      };
      const scene = () => {
        seed = 7;
        missiles = []; rings = []; shake = 0; srv.hot = []; srv.flash = 0; stats.hits = 0; last = 1000;
        const statuses = [200, 301, 404, 503, 0];
        for (let i = 0; i < 14; i++) {
          launch({ ip: `10.9.0.${i}`, status: statuses[i % 5] });
          Object.assign(missiles[i], { t: 0.1 + 0.06 * i, sy: missiles[i].sy + 3 * i });
        }
        Object.assign(missiles[13], { done: true, t: 1, fade: 0.5 });
        for (let i = 0; i < 3; i++) {
          const x = srv.cx + srv.cw * (0.2 + 0.3 * i);
          rings.push({ x, y: srv.y, r: 0, max: 30, life: 0.4 + 0.2 * i, color: statusColor(200 + 100 * i) });
          srv.hot.push({ x: x + 40, life: 0.5 + 0.2 * i, color: statusColor(500 - 100 * i) });
        }
      };
      // One still frame (no time passes), over black: the main canvas alone
      // or with the WebGL canvas laid over it.
      const { W, H } = stage;
      const picture = (withGl) => {
        frame(last);
        const main = gameCtx.getImageData(0, 0, W, H).data;
        const out = new Float32Array(W * H * 3);
        const over = withGl ? new Uint8Array(W * H * 4) : null;
        if (over) gl.readPixels(0, 0, W, H, gl.RGBA, gl.UNSIGNED_BYTE, over);
        for (let y = 0; y < H; y++) {
          for (let x = 0; x < W; x++) {
            const i = (y * W + x) * 4;
            const j = ((H - 1 - y) * W + x) * 4; // WebGL rows run bottom up
            const a = over ? over[j + 3] / 255 : 0;
            for (let c = 0; c < 3; c++) {
              out[(y * W + x) * 3 + c] = (over ? over[j + c] : 0) + (main[i + c] * main[i + 3] / 255) * (1 - a);
            }
          }
        }
        return out;
      };
      CONFIG.SHOW_LABELS = false;
      useGpu(false);
      scene();
      missiles = []; rings = []; srv.hot = [];
      const empty = picture(false);
      scene();
      const canvasPic = picture(false);
      useGpu(true);
      scene();
      const glPic = picture(true);
      // Over the pixels that either way's shapes change.
      let lit = 0;
      let far = 0;
      let sum = 0;
      for (let p = 0; p < canvasPic.length; p += 3) {
        let d = 0;
        let on = false;
        for (let c = 0; c < 3; c++) {
          d = Math.max(d, Math.abs(canvasPic[p + c] - glPic[p + c]));
          on = on || Math.abs(canvasPic[p + c] - empty[p + c]) > 12 || Math.abs(glPic[p + c] - empty[p + c]) > 12;
        }
        if (!on) continue;
        lit++;
        sum += d;
        if (d > 48) far++;
      }
      // Two seconds of frames each way from one start: the same state.
      const run = (on) => {
        useGpu(on);
        scene();
        for (let i = 0; i < 5; i++) launch({ ip: `10.9.1.${i}`, status: 200 });
        for (let f = 0; f < 120; f++) frame(last + 1000 / 60);
        return JSON.stringify({ missiles, rings, hot: srv.hot, hits: stats.hits, shake });
      };
      const same = run(false) === run(true);
      return { software, lit, far, mean: sum / lit, same };
    }, RESET);
    assert.ok(got.software, 'software WebGL keeps the shapes on the main canvas');
    assert.ok(got.lit > 3000, `lit pixels ${got.lit}`);
    assert.ok(got.far <= 0.01 * got.lit, `${got.far} of ${got.lit} pixels differ much`);
    assert.ok(got.mean < 4, `mean difference ${got.mean}`);
    assert.ok(got.same, 'the same state either way');
    assert.deepEqual(errors, []);
  });

  test('spark layer: the WebGL sparks as the compositor shows them, drawn on the main canvas by software WebGL frames', async () => {
    const { page, errors } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const gl = Particles.gl;
      const W = fxCanvas.width;
      const H = fxCanvas.height;
      const cv = document.createElement('canvas');
      cv.width = W;
      cv.height = H;
      const g = cv.getContext('2d');
      const bg = [20, 24, 40];
      const fill = () => {
        g.setTransform(1, 0, 0, 1, 0, 0);
        g.globalAlpha = 1;
        g.fillStyle = rgb(bg);
        g.fillRect(0, 0, W, H);
      };
      // The WebGL canvas over the background as the compositor lays it:
      // colour and opacity apart, premultiplied into bytes, rows bottom up.
      const viaGl = (t, sx, sy) => {
        Particles.draw(t, sx, sy);
        const px = new Uint8Array(W * H * 4);
        gl.readPixels(0, 0, W, H, gl.RGBA, gl.UNSIGNED_BYTE, px);
        const out = new Float32Array(W * H * 3);
        for (let y = 0; y < H; y++) {
          for (let x = 0; x < W; x++) {
            const j = ((H - 1 - y) * W + x) * 4;
            const a = px[j + 3] / 255;
            for (let c = 0; c < 3; c++) out[(y * W + x) * 3 + c] = Math.round(px[j + c] * a) + bg[c] * (1 - a);
          }
        }
        return out;
      };
      const viaLayer = (t, sx, sy) => {
        fill();
        SparkLayer.draw(g, Particles, t, sx, sy, stage.dpr);
        const px = g.getImageData(0, 0, W, H).data;
        const out = new Float32Array(W * H * 3);
        for (let i = 0, k = 0; i < px.length; i += 4) for (let c = 0; c < 3; c++) out[k++] = px[i + c];
        return out;
      };
      let seed = 3;
      Math.random = () => {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        return seed / 4294967296;
      };
      const x = srv.cx + srv.cw / 2;
      const colors = [[77, 255, 136], [255, 77, 106], [77, 210, 255], [255, 211, 77]];
      // Bursts over 1.2 s, then frames of hot young sparks, of coloured
      // older ones, shaken, and near the end of every life.
      let t = 500;
      let born = 0;
      for (let f = 0; f < 72; f++) {
        t += 1 / 60;
        if (f % 6 === 0) {
          Particles.burst(x + 40 * ((f / 6) % 5) - 80, srv.y, colors[f % 4], 110, 230 * 1.4, t);
          born = t;
        }
      }
      const out = {};
      // 'born': the frame of the last burst, whose sparks are 0 old.
      for (const [name, at, sx, sy] of [['born', born, 0, 0], ['young', t + 0.02, 0, 0], ['older', t + 0.4, 0, 0],
        ['shaken', t + 0.2, 2.5, -1.5], ['late', t + 1.0, 0, 0]]) {
        const want = viaGl(at, sx, sy);
        const have = viaLayer(at, sx, sy);
        let lit = 0;
        let far = 0;
        let sum = 0;
        let wantLight = 0;
        let haveLight = 0;
        for (let p = 0; p < want.length; p += 3) {
          let d = 0;
          let on = false;
          for (let c = 0; c < 3; c++) {
            d = Math.max(d, Math.abs(want[p + c] - have[p + c]));
            on = on || Math.abs(want[p + c] - bg[c]) > 12 || Math.abs(have[p + c] - bg[c]) > 12;
            wantLight += want[p + c] - bg[c];
            haveLight += have[p + c] - bg[c];
          }
          if (!on) continue;
          lit++;
          sum += d;
          if (d > 48) far++;
        }
        out[name] = { lit, far, mean: sum / lit, light: haveLight / wantLight };
      }
      // Long after every life: nothing, and nothing left of earlier frames.
      const gone = viaLayer(t + 10, 0, 0);
      let left = 0;
      for (let p = 0; p < gone.length; p += 3) if (gone[p] !== bg[0] || gone[p + 1] !== bg[1]) left++;
      // A frame of the page on software WebGL leaves the WebGL canvas alone.
      const drawn = [];
      const draw = Particles.draw;
      Particles.draw = (...a) => drawn.push(a);
      try { frame(last + 16); } finally { Particles.draw = draw; }
      return { out, left, glDraws: drawn.length, shapes: Particles.shapes };
    }, RESET);
    assert.equal(got.shapes, false, 'software WebGL here');
    for (const [name, r] of Object.entries(got.out)) {
      assert.ok(r.lit > (name === 'late' ? 30 : 1000), `${name}: lit pixels ${r.lit}`);
      assert.ok(r.far <= 0.01 * r.lit, `${name}: ${r.far} of ${r.lit} pixels differ much`);
      assert.ok(r.mean < 4, `${name}: mean difference ${r.mean}`);
      // The faint last frame is mostly bytes rounded either way.
      if (name !== 'late') near(r.light, 1, 0.05, `${name}: light relative to WebGL's`);
    }
    assert.equal(got.left, 0);
    assert.equal(got.glDraws, 0);
    assert.deepEqual(errors, []);
  });

  test('trail layer: bands as the canvas fills them with a gradient, clipped at the edges, cleared between frames', async () => {
    const { page, errors } = await openPage(browser.context);
    const got = await page.evaluate(() => {
      const W = 400;
      const H = 300;
      const cv = document.createElement('canvas');
      cv.width = W;
      cv.height = H;
      const g = cv.getContext('2d');
      const green = [77, 255, 136];
      const red = [255, 77, 106];
      // [x0, y0, x1, y1, colour, peak opacity, half-width]: steep, shallow,
      // level, upright, upwards, leaving the canvas on two sides, crossing
      // each other, faded, twice as wide (a ratio of 2), and of no length.
      const cases = {
        steep: [[30, 20, 120, 280, green, 0.9, 0.8]],
        shallow: [[10, 40, 390, 130, red, 0.9, 0.8]],
        level: [[20.5, 150.5, 380.5, 150.5, green, 0.9, 0.8]],
        upright: [[200, 10, 200, 290, red, 0.9, 0.8]],
        upwards: [[350, 280, 60, 30, green, 0.9, 0.8]],
        clipped: [[-50, -40, 450, 340, red, 0.9, 0.8], [380, 100, 480, 120, green, 0.9, 0.8]],
        crossing: [[20, 20, 380, 280, green, 0.9, 0.8], [380, 20, 20, 280, red, 0.9, 0.8]],
        faded: [[40, 260, 360, 60, red, 0.9 * 0.35, 0.8]],
        wide: [[60, 20, 340, 270, green, 0.9, 1.6]],
      };
      const over = (draw) => {
        g.setTransform(1, 0, 0, 1, 0, 0);
        g.globalAlpha = 1;
        g.fillStyle = '#05070f';
        g.fillRect(0, 0, W, H);
        draw();
        return g.getImageData(0, 0, W, H).data;
      };
      // The canvas's own way: a rectangle from the start to hw past the
      // head, filled with a gradient from transparent to the colour.
      const reference = (list) => over(() => {
        for (const [x0, y0, x1, y1, c, a, hw] of list) {
          const dx = x1 - x0;
          const dy = y1 - y0;
          const len = Math.hypot(dx, dy);
          g.setTransform(dx, dy, -dy / len, dx / len, x0, y0);
          const grad = g.createLinearGradient(0, 0, 1, 0);
          grad.addColorStop(0, rgb(c, 0));
          grad.addColorStop(1, rgb(c, a));
          g.fillStyle = grad;
          g.fillRect(0, -hw, 1 + hw / len, 2 * hw);
        }
      });
      const layer = (list) => over(() => {
        for (const [x0, y0, x1, y1, c, a] of list) TrailLayer.add(x0, y0, x1, y1, c, a);
        TrailLayer.flush(g, list[0][6], list[0][6]);
      });
      const base = over(() => {});
      const out = {};
      for (const [name, list] of Object.entries(cases)) {
        const want = reference(list);
        const have = layer(list);
        let lit = 0;
        let far = 0;
        let sum = 0;
        let wantLight = 0;
        let haveLight = 0;
        for (let i = 0; i < want.length; i += 4) {
          let d = 0;
          let on = false;
          for (let c = 0; c < 3; c++) {
            d = Math.max(d, Math.abs(want[i + c] - have[i + c]));
            on = on || Math.abs(want[i + c] - base[i + c]) > 12 || Math.abs(have[i + c] - base[i + c]) > 12;
            wantLight += want[i + c] - base[i + c];
            haveLight += have[i + c] - base[i + c];
          }
          if (!on) continue;
          lit++;
          sum += d;
          if (d > 48) far++;
        }
        out[name] = { lit, far, mean: sum / lit, light: haveLight / wantLight };
      }
      // A flush with nothing noted draws nothing; what the last one wrote
      // is gone from the buffer.
      const before = over(() => {
        TrailLayer.add(20, 20, 300, 200, green, 0.9);
        TrailLayer.flush(g, 0.8, 0.8);
      });
      const empty = over(() => {
        TrailLayer.add(50, 50, 50, 50, green, 0.9);
        TrailLayer.flush(g, 0.8, 0.8);
        TrailLayer.flush(g, 0.8, 0.8);
      });
      const after = over(() => {
        TrailLayer.add(300, 20, 20, 200, red, 0.9);
        TrailLayer.flush(g, 0.8, 0.8);
      });
      const ref = reference([[300, 20, 20, 200, red, 0.9, 0.8]]);
      let stale = 0;
      let blank = 0;
      for (let i = 0; i < after.length; i += 4) {
        if (empty[i] !== base[i] || empty[i + 1] !== base[i + 1]) blank++;
        // Pixels of the first trail, away from the second.
        if (before[i + 1] - base[i + 1] > 40 && Math.abs(after[i + 1] - ref[i + 1]) > 40) stale++;
      }
      return { out, blank, stale, left: TrailLayer.count };
    });
    for (const [name, r] of Object.entries(got.out)) {
      assert.ok(r.lit > 200, `${name}: lit pixels ${r.lit}`);
      assert.ok(r.far <= 0.01 * r.lit, `${name}: ${r.far} of ${r.lit} pixels differ much`);
      assert.ok(r.mean < 6, `${name}: mean difference ${r.mean}`);
      near(r.light, 1, 0.08, `${name}: light relative to the canvas's`);
    }
    assert.deepEqual({ blank: got.blank, stale: got.stale, left: got.left }, { blank: 0, stale: 0, left: 0 });
    assert.deepEqual(errors, []);
  });

  test('layer worker: the seeded scene looks as the main thread draws it, which leaves the layer alone; fallbacks', async () => {
    const viewport = { width: 640, height: 360 };
    // A seeded scene of 150 frames driven at once (most never reach the
    // worker's canvas, their sparks do), labels off: they are drawn under
    // the worker's layer but over the main thread's.
    const scene = async (p) => p.evaluate(async (reset) => {
      eval(reset);
      let seed = 11;
      Math.random = () => {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        return seed / 4294967296;
      };
      CONFIG.SHOW_LABELS = false;
      CONFIG.POLL_INTERVAL_MS = 2000;
      srv.hot = []; srv.recent = []; srv.flash = 0; srv.load = 0; srv.fanA = 0;
      last = 10000;
      const st = [200, 304, 404, 500, 0];
      for (let i = 0; i < 150; i++) queue.push({ ip: `198.51.${i % 7}.${i}`, status: st[i % 5], ua: 'curl/8.5.0' });
      const calls = { trails: 0, sparks: 0 };
      const { flush } = TrailLayer;
      const { draw } = SparkLayer;
      TrailLayer.flush = (...a) => { calls.trails++; return flush(...a); };
      SparkLayer.draw = (...a) => { calls.sparks++; return draw(...a); };
      for (let i = 0; i < 150; i++) frame(last + 1000 / 60);
      TrailLayer.flush = flush;
      SparkLayer.draw = draw;
      await layersSettled();
      return { calls, worker: LayerWorker !== null, drawn: LayerWorker ? LayerWorker.drawn : 0, rings: rings.length };
    }, RESET);
    const shot = async (p) => (await p.screenshot()).toString('base64');
    const pages = [];
    try {
      // Without OffscreenCanvas, and with ?worker=0: the main thread draws.
      const plain = await openPage(browser.context, { viewport, init: () => { delete window.OffscreenCanvas; } });
      pages.push(plain);
      const off = await openPage(browser.context, { viewport, query: 'worker=0' });
      pages.push(off);
      const layered = await openPage(browser.context, { viewport });
      pages.push(layered);
      assert.equal(await off.page.evaluate(() => LayerWorker), null);
      // On one processor core, none unless the address asks for it.
      const oneCore = () => { Object.defineProperty(navigator, 'hardwareConcurrency', { get: () => 1 }); };
      const single = await openPage(browser.context, { viewport, init: oneCore });
      pages.push(single);
      const asked = await openPage(browser.context, { viewport, query: 'worker=1', init: oneCore });
      pages.push(asked);
      assert.deepEqual(await Promise.all([single, asked].map((p) => p.page.evaluate(() => [navigator.hardwareConcurrency, LayerWorker !== null]))),
        [[1, false], [1, true]]);
      const want = await scene(plain.page);
      const have = await scene(layered.page);
      assert.equal(want.worker, false);
      assert.ok(want.calls.trails > 0 && want.calls.sparks > 0, JSON.stringify(want.calls));
      assert.equal(have.worker, true);
      assert.deepEqual(have.calls, { trails: 0, sparks: 0 }, 'the main thread draws none of the layer');
      assert.ok(have.drawn >= 1 && have.drawn < 150, `frames drawn by the worker ${have.drawn}`);
      assert.equal(have.rings, want.rings);
      const a = await shot(plain.page);
      const b = await shot(layered.page);
      // The layer's own pixels: the picture without the worker's canvas.
      await layered.page.evaluate(() => { $('layers').style.visibility = 'hidden'; });
      const bare = await shot(layered.page);
      const got = await plain.page.evaluate(async ([a, b, bare]) => {
        const load = async (s) => {
          const img = new Image();
          img.src = `data:image/png;base64,${s}`;
          await img.decode();
          const c = document.createElement('canvas');
          c.width = img.naturalWidth;
          c.height = img.naturalHeight;
          const g = c.getContext('2d');
          g.drawImage(img, 0, 0);
          return g.getImageData(0, 0, c.width, c.height).data;
        };
        const [x, y, z] = await Promise.all([load(a), load(b), load(bare)]);
        let lit = 0;
        let far = 0;
        let sum = 0;
        for (let i = 0; i < x.length; i += 4) {
          let d = 0;
          let on = false;
          for (let c = 0; c < 3; c++) {
            d = Math.max(d, Math.abs(x[i + c] - y[i + c]));
            on = on || Math.abs(y[i + c] - z[i + c]) > 12;
          }
          if (!on) continue;
          lit++;
          sum += d;
          if (d > 32) far++;
        }
        return { lit, far, mean: sum / lit };
      }, [a, b, bare]);
      assert.ok(got.lit > 2000, `pixels of the layer ${got.lit}`);
      assert.ok(got.far <= 0.02 * got.lit, `${got.far} of ${got.lit} pixels differ by more than 32`);
      assert.ok(got.mean < 4, `mean difference ${got.mean}`);
      for (const p of pages) assert.deepEqual(p.errors, []);
    } finally {
      for (const p of pages) await p.page.close();
    }
  });

  test('a shader that does not compile raises its log; the page falls back', async () => {
    const { page } = await openPage(browser.context);
    const raised = await page.evaluate(() => {
      const proto = WebGLRenderingContext.prototype;
      const param = proto.getShaderParameter;
      const log = proto.getShaderInfoLog;
      proto.getShaderParameter = function (sh, p) { return p === this.COMPILE_STATUS ? false : param.call(this, sh, p); };
      proto.getShaderInfoLog = () => "ERROR: 0:3: 'boom' : syntax error";
      try {
        createParticles(document.createElement('canvas'));
        return 'no error';
      } catch (e) {
        return e.message;
      } finally {
        proto.getShaderParameter = param;
        proto.getShaderInfoLog = log;
      }
    });
    assert.match(raised, /'boom' : syntax error/);
    const unlinked = await page.evaluate(() => {
      const proto = WebGLRenderingContext.prototype;
      const param = proto.getProgramParameter;
      proto.getProgramParameter = function (p, n) { return n === this.LINK_STATUS ? false : param.call(this, p, n); };
      try { return createParticles(document.createElement('canvas')); } finally { proto.getProgramParameter = param; }
    });
    assert.equal(unlinked, null);

    const broken = await openPage(browser.context, {
      frozen: false,
      init: () => {
        const proto = WebGLRenderingContext.prototype;
        const param = proto.getShaderParameter;
        proto.getShaderParameter = function (sh, p) { return p === this.COMPILE_STATUS ? false : param.call(this, sh, p); };
      },
    });
    const state = await broken.page.evaluate(() => ({ gpu: Particles === null, cpu: !!CpuParticles }));
    assert.deepEqual(state, { gpu: true, cpu: true });
    assert.ok(broken.errors.some((e) => /partículas/.test(e)), broken.errors.join('\n'));
    assert.ok(!broken.errors.some((e) => e.startsWith('pageerror')), broken.errors.join('\n'));
    await broken.page.close();
  });

  test('without WebGL the main canvas draws capped, bounded sparks', async () => {
    const { page, errors } = await openPage(browser.context, {
      init: () => {
        const get = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (kind, ...a) {
          return kind === 'webgl' || kind === 'experimental-webgl' ? null : get.call(this, kind, ...a);
        };
      },
    });
    const got = await page.evaluate((reset) => {
      eval(reset);
      const fallback = Particles === null && CpuParticles !== null;
      const m = { ip: '192.0.2.7', status: 503, color: statusColor(503), hash: 7, uaText: 'x', tx: 100, ty: 100 };
      impact(m, 1);
      const oneBurst = CpuParticles.count;
      const off = document.createElement('canvas');
      off.width = 200; off.height = 200;
      const c = off.getContext('2d');
      CpuParticles.update(0.016, c);
      const px = c.getImageData(0, 0, 200, 200).data;
      let lit = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 0) lit++;
      const mode = c.globalCompositeOperation;
      for (let i = 0; i < 100; i++) CpuParticles.burst(100, 100, [255, 0, 0], 110, 230);
      const capped = CpuParticles.count;
      for (let i = 0; i < 40; i++) CpuParticles.update(0.05, c);
      const gone = CpuParticles.count;
      // A whole frame with missiles and the fallback sparks runs cleanly.
      launch({ ip: '192.0.2.8', status: 200 });
      missiles[0].dur = 0.01;
      frame(last + 16);
      return { fallback, oneBurst, lit, mode, capped, gone, afterFrame: CpuParticles.count };
    }, RESET);
    assert.ok(got.fallback);
    assert.equal(got.oneBurst, 40);
    assert.ok(got.lit > 20, `lit pixels ${got.lit}`);
    assert.equal(got.mode, 'source-over');
    assert.equal(got.capped, 3000);
    assert.equal(got.gone, 0);
    assert.equal(got.afterFrame, 40);
    assert.deepEqual(errors, []);
  });

  test('a resize relayouts once and keeps the missiles, which retarget the new server', async () => {
    const { page } = await openPage(browser.context, { frozen: false });
    await page.evaluate(() => {
      queue.length = 0;
      for (let i = 0; i < 30; i++) queue.push({ ip: `10.4.0.${i}`, status: 200 });
    });
    await waitFor(() => page.evaluate(() => missiles.length >= 10), { what: 'missiles in flight' });
    const before = await page.evaluate(() => {
      window.__kept = missiles.slice();
      return missiles.map((m) => [m.sx, m.sy, m.u]);
    });
    await page.setViewportSize({ width: 1000, height: 700 });
    await waitFor(() => page.evaluate(() => stage.W === 1000 && srv.w < 860), { what: 'relayout' });
    const after = await page.evaluate(() => {
      const kept = window.__kept.filter((m) => missiles.includes(m));
      return { kept: kept.map((m) => [m.sx, m.sy, m.u]), n: window.__kept.length,
        onServer: kept.every((m) => Math.abs(m.tx - (srv.cx + srv.cw * m.u)) < 1e-9 && m.ty === srv.y) };
    });
    assert.ok(after.kept.length >= before.length - 3, `kept ${after.kept.length} of ${before.length}`);
    for (const k of after.kept) assert.ok(before.some((b) => b[0] === k[0] && b[1] === k[1] && b[2] === k[2]));
    assert.ok(after.onServer);
    await page.setViewportSize({ width: 1920, height: 1080 });
  });

  test('server picture: no drawn fans, LEDs or LCD, but hot spots and flash', async () => {
    const { page } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const pic = document.createElement('canvas');
      pic.width = 40; pic.height = 20;
      serverImg = pic;
      layout();
      serverHit({ ip: '1.1.1.1', status: 200, color: [77, 255, 136], hash: 3, uaText: 'x', tx: srv.cx + 20 });
      const calls = { ellipse: 0, text: 0, radial: 0, flash: 0 };
      const g = gameCtx;
      const orig = { ellipse: g.ellipse, fillText: g.fillText, createRadialGradient: g.createRadialGradient, fillRect: g.fillRect };
      g.ellipse = function (...a) { calls.ellipse++; return orig.ellipse.apply(this, a); };
      g.fillText = function (...a) { calls.text++; return orig.fillText.apply(this, a); };
      g.createRadialGradient = function (...a) { calls.radial++; return orig.createRadialGradient.apply(this, a); };
      g.fillRect = function (...a) {
        if (String(this.fillStyle).startsWith('rgba(200, 220, 255')) calls.flash++;
        return orig.fillRect.apply(this, a);
      };
      try { drawServer(3, 0.016); } finally { for (const k of Object.keys(orig)) delete g[k]; }
      serverImg = null;
      layout();
      return calls;
    }, RESET);
    assert.deepEqual(got, { ellipse: 0, text: 0, radial: 1, flash: 1 });
  });

  test('with traffic at 1920x1080: screenshot for review, no page errors', async () => {
    // Frames are driven by hand at 60 per second of page time, so a busy
    // machine does not stretch the falls.
    const { page, errors } = await openPage(browser.context);
    const got = await page.evaluate((reset) => {
      eval(reset);
      const uas = ['curl/8.5.0', 'python-requests/2.32.3',
        'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0',
        'Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1'];
      const st = [200, 200, 200, 304, 404, 500, 503, 0];
      for (let i = 0; i < 120; i++) queue.push({ ip: `198.51.${i % 7}.${i}`, status: st[i % st.length], ua: uas[i % 4] });
      stats.score = 120;
      for (let i = 0; i < 200; i++) frame(last + 1000 / 60);
      return { hits: stats.hits, flying: missiles.filter((m) => !m.done).length, rings: rings.length };
    }, RESET);
    assert.ok(got.hits >= 5, `hits ${got.hits}`);
    assert.ok(got.flying >= 10, `in flight ${got.flying}`);
    await screenshot(page, 'scene-1920x1080');
    const hud = await page.evaluate(() => ({ hits: $('hits').textContent, flying: $('flying').textContent }));
    assert.equal(hud.hits, String(got.hits));
    assert.match(hud.flying, new RegExp(`^${got.flying}( \\(\\+\\d+\\))?$`));
    assert.deepEqual(errors, []);
  });
});
