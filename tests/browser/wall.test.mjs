// Wall mode and its parts behind URL parameters: labels that never collide
// (declutter), the unreachable API shown on the server, the display scaled
// with the window, and live mode's bound on how long a connection waits.
// The page runs its own frame loop on a routed API with steady traffic.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeApi, launch, newPage, screenshot, waitFor } from './lib.mjs';

const until = (fn, what, timeout = 30000) => waitFor(fn, { timeout, what });
const EMPTY = { connections: [], next: 0, dropped: 0, pending: 0 };
const UAS = [
  'curl/8.5.0',
  'Mozilla/5.0 (Linux; Android 13; SM-A536B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36',
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0',
];
const STATUSES = [200, 200, 304, 404, 500, 502];

// n connections of poll `poll`: a few addresses come back often (so several
// of their missiles fly at once), long IPv6 addresses among them.
function traffic(poll, n) {
  return Array.from({ length: n }, (_, i) => {
    const k = poll * n + i;
    const ip = k % 5 === 0 ? `198.51.100.${k % 3}`
      : k % 7 === 0 ? `2001:db8:ffff:ffff:ffff:ffff:ffff:${(k % 65536).toString(16)}`
        : `203.0.${(k >> 8) & 255}.${k & 255}`;
    return { seq: k + 1, ip, status: STATUSES[k % STATUSES.length], ua: UAS[k % UAS.length] };
  });
}

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function openPage(answer, query, viewport) {
  const p = await newPage(browser.context, { viewport });
  const api = await fakeApi(p.page, answer);
  await p.page.goto(api.url(query));
  await p.page.waitForFunction(() => typeof srv === 'object' && srv !== null && typeof last === 'number');
  return { ...p, api };
}

describe('settings', () => {
  test('wall=1 turns on declutter and live mode, each can be set alone or off', async () => {
    const CASES = [
      ['', { WALL: false, DECLUTTER: false, LIVE: false }],
      ['wall=1', { WALL: true, DECLUTTER: true, LIVE: true }],
      ['wall=0', { WALL: false, DECLUTTER: false, LIVE: false }],
      ['wall', { WALL: true, DECLUTTER: true, LIVE: true }],
      ['declutter=1', { WALL: false, DECLUTTER: true, LIVE: false }],
      ['live=1', { WALL: false, DECLUTTER: false, LIVE: true }],
      ['wall=1&live=0', { WALL: true, DECLUTTER: true, LIVE: false }],
      ['wall=1&declutter=0', { WALL: true, DECLUTTER: false, LIVE: true }],
    ];
    const { page, api, errors } = await openPage(() => EMPTY, '');
    try {
      for (const [query, want] of CASES) {
        await page.goto(api.url(query));
        const got = await page.evaluate(() => ({
          WALL: CONFIG.WALL, DECLUTTER: CONFIG.DECLUTTER, LIVE: CONFIG.LIVE, cls: document.body.classList.contains('wall'),
        }));
        assert.deepEqual(got, { ...want, cls: want.WALL }, query);
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('labels that never collide', () => {
  // Frozen pages: the frame loop is cut and frames are driven by hand.
  async function frozen(query) {
    const p = await openPage(() => EMPTY, query, { width: 1280, height: 720 });
    await p.page.evaluate(() => new Promise((resolve) => {
      window.requestAnimationFrame = () => { resolve(); return 0; };
    }));
    await p.page.evaluate(() => { missiles = []; rings = []; queue.length = 0; layout(); });
    return p;
  }

  test('one label per address with a count, the newest kept, shifted inside the window', async () => {
    const { page, errors } = await frozen('declutter=1');
    try {
      const got = await page.evaluate(() => {
        // Missiles at chosen places, halfway down; the last launched is the newest.
        const put = (ip, x, y) => {
          launch({ ip, status: 200, ua: 'curl/8.5.0' });
          Object.assign(missiles.at(-1), { sx: x, sy: y, tx: x, t: 0, dur: 100, u: (x - srv.cx) / srv.cw });
        };
        const drawn = () => {
          const texts = [];
          const ft = gameCtx.fillText;
          gameCtx.fillText = function (t, ...a) { texts.push(t); return ft.call(this, t, ...a); };
          try { frame(last + 1); } finally { gameCtx.fillText = ft; }
          return { texts: texts.filter((t) => /^(10\.|curl)/.test(t)), boxes: drawnLabels.map((b) => b.text) };
        };
        // The missile's head stays where it starts while t is about 0.
        put('10.0.0.5', 600, 300);
        put('10.0.0.2', 900, 300);
        put('10.0.0.2', 300, 200);
        put('10.0.0.1', 600, 300);
        put('10.0.0.2', 600, 300);
        const sameSpot = drawn();
        missiles = [];
        put('10.0.0.3', 1, 300);
        put('10.0.0.4', stage.W - 1, 300);
        const edges = drawn();
        const box = drawnLabels.map((b) => [b.x, b.x + b.w]);
        // Without decluttering the same frame draws every label.
        CONFIG.DECLUTTER = false;
        missiles = [];
        put('10.0.0.1', 600, 300);
        put('10.0.0.2', 600, 300);
        put('10.0.0.2', 900, 300);
        const plain = drawn();
        CONFIG.DECLUTTER = true;
        return { sameSpot, edges, box, W: stage.W, plain: plain.texts.filter((t) => t.startsWith('10.')) };
      });
      // Three addresses on one spot: 10.0.0.2 (newest, three in flight) is
      // placed first, at its newest missile, under the head; 10.0.0.1 goes
      // above it; the oldest, 10.0.0.5, has no room left.
      assert.deepEqual(got.sameSpot.boxes, ['10.0.0.2 ×3', '10.0.0.1']);
      assert.deepEqual(got.sameSpot.texts, ['10.0.0.2 ×3', '10.0.0.1', 'curl 8 · script', 'curl 8 · script']);
      assert.deepEqual(got.edges.boxes, ['10.0.0.4', '10.0.0.3']);
      for (const [l, r] of got.box) assert.ok(l >= 4 && r <= got.W - 4, `box ${l}..${r} in 0..${got.W}`);
      assert.deepEqual(got.plain, ['10.0.0.2', '10.0.0.2', '10.0.0.1']);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  test('labels stay clear of the server panel and are drawn beyond 220 missiles', async () => {
    const { page } = await frozen('declutter=1');
    try {
      const got = await page.evaluate(() => {
        for (let i = 0; i < 300; i++) launch({ ip: `10.1.${i >> 8}.${i & 255}`, status: 200 });
        // One missile just above the lid: its label would fall on the panel and goes above the head.
        const m = missiles.at(-1);
        Object.assign(m, { sx: srv.cx + 100, sy: srv.y - 6, t: 0, dur: 100, u: 100 / srv.cw });
        frame(last + 1);
        const own = drawnLabels.find((b) => b.text === m.ip);
        return { n: drawnLabels.length, own, lid: srv.y };
      });
      assert.ok(got.n >= 5, `labels drawn: ${got.n}`);
      assert.ok(got.own && got.own.y + got.own.h <= got.lid, JSON.stringify(got.own));
    } finally {
      await page.close();
    }
  });
});

// In the page: checks every frame's drawn label boxes against each other, the
// server panel and the window; the findings go to window.__labels.
const WATCH_LABELS = () => {
  const w = { frames: 0, boxes: 0, most: 0, counted: 0, bad: [] };
  window.__labels = w;
  const inner = frame;
  const overlap = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  frame = function (t) {
    inner(t);
    const boxes = drawnLabels;
    const server = { x: srv.x, y: srv.y, w: srv.w, h: srv.h };
    w.frames++;
    w.boxes += boxes.length;
    w.most = Math.max(w.most, boxes.length);
    const ips = new Set();
    for (let i = 0; i < boxes.length; i++) {
      const b = boxes[i];
      const ip = b.text.split(' ')[0];
      if (/ ×\d+/.test(b.text)) w.counted++;
      if (ips.has(ip)) w.bad.push(`two labels for ${ip}`);
      ips.add(ip);
      if (b.x < 0 || b.y < 0 || b.x + b.w > stage.W || b.y + b.h > stage.H) w.bad.push(`outside: ${JSON.stringify(b)}`);
      if (overlap(b, server)) w.bad.push(`on the server: ${JSON.stringify(b)}`);
      for (let j = 0; j < i; j++) if (overlap(b, boxes[j])) w.bad.push(`overlap: ${JSON.stringify([b, boxes[j]])}`);
    }
    if (w.bad.length > 20) w.bad.length = 20;
  };
};

describe('wall mode with steady traffic', () => {
  for (const [width, height] of [[1920, 1080], [1280, 720], [3840, 2160]]) {
    test(`${width}x${height}: labels never collide, display and LCD whole and scaled; screenshot`, async () => {
      let polls = 0;
      const { page, errors } = await openPage(() => {
        const list = traffic(polls++, 12);
        return { connections: list, next: polls * 12, dropped: 0, pending: 0 };
      }, 'wall=1&interval=500', { width, height });
      try {
        await page.evaluate(WATCH_LABELS);
        await until(() => page.evaluate(() => window.__labels.frames > 40 && stats.hits > 20), 'traffic on screen', 120000);
        const got = await page.evaluate(() => {
          const rect = (sel) => {
            const r = document.querySelector(sel).getBoundingClientRect();
            return { x: r.left, y: r.top, r: r.right, b: r.bottom, visible: r.width > 0 && getComputedStyle(document.querySelector(sel)).display !== 'none' };
          };
          const L = srv.lcd;
          return {
            labels: window.__labels, legend: rect('#legend'), hud: rect('#hud'),
            hudFont: parseFloat(getComputedStyle($('hud')).fontSize),
            legendFont: parseFloat(getComputedStyle($('legend')).fontSize),
            lcd: { x: L.x, y: L.y, w: L.w, h: L.h }, lcdLines, z: stage.z, W: stage.W, H: stage.H,
          };
        });
        const lab = got.labels;
        assert.deepEqual(lab.bad, []);
        assert.ok(lab.boxes / lab.frames >= 2, `labels per frame ${lab.boxes / lab.frames}`);
        assert.ok(lab.counted > 0, 'some labels carry a count');
        // The legend and the LCD are whole inside the window; every LCD line fits it.
        assert.ok(got.legend.visible);
        assert.ok(got.legend.x >= 0 && got.legend.y >= 0 && got.legend.r <= width && got.legend.b <= height, JSON.stringify(got.legend));
        assert.ok(got.hud.r <= width && got.hud.b < got.lcd.y);
        const L = got.lcd;
        assert.ok(L.w > 40 && L.x >= 0 && L.y >= 0 && L.x + L.w <= width && L.y + L.h <= height, JSON.stringify(L));
        assert.ok(got.lcdLines.length >= 2, JSON.stringify(got.lcdLines));
        for (const line of got.lcdLines) assert.ok(line.x >= L.x && line.x + line.w <= L.x + L.w - 4, JSON.stringify(line));
        // Scale: 1 at 1280x720, growing to 3 on a 4K wall.
        const z = Math.min(width / 1280, height / 720);
        assert.equal(got.z, z);
        assert.ok(Math.abs(got.hudFont - 14 * z) < 0.6 * z, `hud font ${got.hudFont}`);
        assert.ok(Math.abs(got.legendFont - 11 * z) < 0.6 * z, `legend font ${got.legendFont}`);
        await screenshot(page, `wall-${width}x${height}`);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});

describe('the API going away and coming back', () => {
  for (const wall of [true, false]) {
    test(wall ? 'wall mode shows and clears the state' : 'the default page only changes its status text', async () => {
      let down = false;
      const { page, errorsExcept } = await openPage(() => (down ? 'fail' : EMPTY), `${wall ? 'wall=1&' : ''}interval=250`,
        { width: 1280, height: 720 });
      const state = () => page.evaluate(() => ({
        cls: document.body.classList.contains('api-down'), err: srv.errLevel, lcd: lcdLines.map((l) => l.text),
        status: $('statusText').textContent, bg: getComputedStyle(bgCanvas).opacity,
      }));
      try {
        await until(async () => (await state()).status === 'en línea', 'online');
        const up = await state();
        down = true;
        await until(async () => (await state()).status === 'sin conexión con la API', 'offline');
        await page.waitForTimeout(700); // the dimming's transition
        const off = await state();
        if (wall) await screenshot(page, 'wall-api-down-1280x720');
        down = false;
        await until(async () => (await state()).status === 'en línea', 'back online');
        await page.waitForTimeout(700);
        const back = await state();
        assert.equal(up.cls, false);
        if (wall) {
          assert.deepEqual({ cls: off.cls, err: off.err, bg: off.bg }, { cls: true, err: 1, bg: '0.35' });
          assert.match(off.lcd.join('|'), /^sin conexión con la API\|reintentando_?$/);
          assert.deepEqual({ cls: back.cls, bg: back.bg }, { cls: false, bg: '1' });
          assert.match(back.lcd[0], /conn\/s/);
        } else {
          assert.deepEqual({ cls: off.cls, bg: off.bg, err: off.err }, { cls: false, bg: '1', err: 0 });
          assert.deepEqual(off.lcd, []);
        }
        assert.deepEqual(errorsExcept(/ERR_CONNECTION_REFUSED|Failed to load resource/), []);
      } finally {
        await page.close();
      }
    });
  }
});

describe('live mode under a flood', () => {
  // 400 connections every 250 ms, far more than 350 missiles can show.
  // Arrival and launch times are taken around the page's receive and launch
  // (ages, in wall time). In live mode the page's own clock is read too: the
  // time of the frame each launch is drawn in against the arrival time the
  // page keeps (frameAges), and, after each frame, what still waits in the
  // queue from before that frame's two poll intervals (stale). A busy
  // machine stretches wall time, not these.
  const WATCH_AGES = () => {
    const at = Symbol('test arrival');
    const w = {
      ages: [], frameAges: [], stale: 0,
      received: 0, launched: 0, score0: stats.score, queue0: queue.length, dropped0: stats.dropped,
    };
    window.__ages = w;
    let frameAt = null;
    const fr = frame;
    frame = function (nowMs) {
      frameAt = nowMs;
      const r = fr(nowMs);
      if (CONFIG.LIVE) {
        const limit = nowMs - 2 * CONFIG.POLL_INTERVAL_MS;
        w.stale = Math.max(w.stale, queue.filter((c) => c && c[ARRIVED] < limit).length);
      }
      return r;
    };
    const rec = receive;
    receive = function (list, dropped) {
      const now = performance.now();
      for (const c of list) c[at] = now;
      w.received += list.length;
      return rec(list, dropped);
    };
    const lau = launch;
    launch = function (c) {
      w.launched++;
      if (c && c[at] !== undefined) w.ages.push(performance.now() - c[at]);
      if (CONFIG.LIVE && frameAt !== null && c && c[ARRIVED] !== undefined) w.frameAges.push(frameAt - c[ARRIVED]);
      return lau(c);
    };
  };

  for (const live of [true, false]) {
    test(live ? 'live=1 bounds the age of launched missiles' : 'the default keeps its queue rules', async () => {
      let polls = 0;
      const { page, errors } = await openPage(() => {
        const list = traffic(polls++, 400);
        return { connections: list, next: polls * 400, dropped: 0, pending: 0 };
      }, `${live ? 'live=1&' : ''}interval=250`, { width: 1280, height: 720 });
      try {
        await page.evaluate(WATCH_AGES);
        await page.waitForTimeout(12000);
        const got = await page.evaluate(() => {
          const w = window.__ages;
          const sorted = [...w.ages].sort((a, b) => a - b);
          return {
            n: sorted.length, max: sorted.at(-1), late: sorted.filter((a) => a > 1000).length,
            frameMax: w.frameAges.reduce((a, b) => Math.max(a, b), -Infinity), framed: w.frameAges.length, stale: w.stale,
            received: w.received, launched: w.launched, queue: queue.length, dropped: stats.dropped, score: stats.score,
            shown: $('dropped').textContent, score0: w.score0, queue0: w.queue0, dropped0: w.dropped0,
          };
        });
        assert.ok(got.n > 100, `launched ${got.n}`);
        // Every received connection is launched, waiting or counted as discarded.
        assert.equal(got.score - got.score0, got.received);
        assert.equal(got.received, got.launched + (got.queue - got.queue0) + (got.dropped - got.dropped0));
        assert.equal(got.shown, got.dropped.toLocaleString('es'));
        if (live) {
          // In the page's clock, however long a busy machine makes its frames:
          // no launch is older than two poll intervals at the frame that draws
          // it, and after each frame nothing older waits in the queue.
          assert.ok(got.framed > 100, `launches timed by a frame: ${got.framed}`);
          assert.ok(got.frameMax <= 2 * 250, `oldest launch waited ${got.frameMax} ms by the page's frames`);
          assert.equal(got.stale, 0, `connections older than two poll intervals left waiting: ${got.stale}`);
          assert.ok(got.dropped > 0);
        } else {
          // Today's rules: the queue fills to its bound and only what overflows it is dropped.
          assert.ok(got.late > 0, `launches that waited more than 1 s: ${got.late}, oldest ${got.max} ms`);
          assert.ok(got.queue > 2000, `queue ${got.queue}`);
          assert.ok(got.dropped > 0);
        }
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});
