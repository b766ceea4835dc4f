// The page for everyone: pause, the colour-blind palette and the status
// classes' marks, reduced motion, the English texts, and axe-core's WCAG
// rules over the page's views. Pages run on a routed API.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ROOT, fakeApi, launch, newPage, waitFor } from './lib.mjs';

const until = (fn, what, timeout = 30000) => waitFor(fn, { timeout, what });
const AXE = path.join(ROOT, 'node_modules/axe-core/axe.min.js');
const STATUSES = [200, 301, 404, 503, 204, 0];

// n connections of poll i, located in Germany, all status classes among them.
function batch(i, n) {
  return Array.from({ length: n }, (_, k) => ({
    seq: i * n + k + 1, ip: `203.0.${i & 255}.${k}`, status: STATUSES[k % STATUSES.length],
    ua: k % 3 ? 'curl/8.5.0' : '', geo: { cc: 'DE', lat: 52.5, lon: 13.4, city: 'Berlin' },
  }));
}
const traffic = (n) => (url, i) => ({ connections: batch(i, n), next: (i + 1) * n, dropped: 0, pending: 3 });

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A page on the routed API, its scene laid out; media: emulated media
// features set before the page loads.
async function openPage(answer, query, { stats, media } = {}) {
  const p = await newPage(browser.context);
  if (media) await p.page.emulateMedia(media);
  const api = await fakeApi(p.page, answer, stats ? { stats } : undefined);
  await p.page.goto(api.url(query));
  await p.page.waitForFunction(() => typeof srv === 'object' && srv !== null && typeof last === 'number');
  return { ...p, api };
}

// Cuts the page's frame loop: frames are then driven by hand.
function freeze(page) {
  return page.evaluate(() => new Promise((resolve) => {
    window.requestAnimationFrame = () => { resolve(); return 0; };
  }));
}

// What the pause tests watch: the missiles' progress, the queue and score,
// a digest of the game canvas' pixels, the pause button and the live region,
// read right after a frame (so that the counters show the queue as it is).
function pauseState(page) {
  return page.evaluate(async () => {
    await new Promise((resolve) => { requestAnimationFrame(resolve); });
    const px = gameCtx.getImageData(0, 0, gameCanvas.width, gameCanvas.height).data;
    let h = 2166136261;
    for (let i = 0; i < px.length; i += 7) h = Math.imul(h ^ px[i], 16777619);
    return {
      paused: Pause.paused, t: missiles.map((m) => [m.ip, m.t]), queue: queue.length, score: stats.score,
      dropped: stats.dropped, queued: queue.map((c) => c.ip), canvas: h >>> 0,
      button: $('pause').textContent, announce: $('announce').textContent,
      opacity: getComputedStyle($('pause')).opacity, flying: $('flying').textContent,
      pulse: $('cycle').classList.contains('bump') ? getComputedStyle($('cycle')).animationName : 'no pulse',
    };
  });
}

describe('pause', () => {
  test('space bar and button pause and resume; what arrives meanwhile is counted, queued and flies after', async () => {
    const { page, api, errors } = await openPage(traffic(4), 'interval=250');
    try {
      await until(() => page.evaluate(() => missiles.some((m) => !m.done)), 'missiles in flight');
      // Hidden until the pointer is over the page.
      assert.equal((await pauseState(page)).opacity, '0');
      await page.mouse.move(640, 300);
      await until(async () => (await pauseState(page)).opacity === '1', 'the button shown on hover');

      await page.keyboard.press('Space');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const held = await pauseState(page);
      assert.equal(held.paused, true);
      assert.equal(held.button, '▶ SEGUIR');
      assert.equal(held.announce, 'animación en pausa; las conexiones siguen llegando');
      const polls = api.requests.length;
      await until(() => api.requests.length >= polls + 2, 'two polls while paused');
      await until(async () => (await pauseState(page)).score > held.score, 'arrivals counted');
      const during = await pauseState(page);
      assert.deepEqual(during.t, held.t, 'no missile moves');
      assert.equal(during.canvas, held.canvas, 'the picture stands');
      assert.equal(during.queue - held.queue, during.score - held.score, 'every arrival queued');
      assert.equal(during.dropped, held.dropped);
      assert.match(during.flying, new RegExp(`\\(\\+${during.queue}\\)$`));
      assert.equal(during.pulse, 'none', 'the cycle counter does not pulse');

      // The button resumes; the connections queued while paused fly.
      await page.click('#pause');
      const resumed = await pauseState(page);
      assert.equal(resumed.paused, false);
      assert.equal(resumed.button, '❚❚ PAUSA');
      assert.equal(resumed.announce, 'animación en marcha');
      assert.equal(resumed.pulse, 'bump');
      const waited = during.queued.at(-1);
      await until(() => page.evaluate((ip) => missiles.some((m) => m.ip === ip), waited), 'a connection queued while paused launched');
      const then = new Map(during.t);
      const now = await page.evaluate(() => missiles.map((m) => [m.ip, m.t]));
      assert.ok(now.some(([ip, t]) => then.has(ip) && t > then.get(ip)), 'the missiles move on');
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  test('?paused=1 in wall mode opens paused with the scene drawn; live mode still discards what waits too long', async () => {
    const { page, errors } = await openPage(traffic(4), 'wall=1&paused=1&interval=250');
    try {
      await until(async () => (await pauseState(page)).dropped > 0, 'stale arrivals discarded');
      const s = await pauseState(page);
      assert.equal(s.paused, true);
      assert.equal(s.opacity, '1');
      assert.equal(s.button, '▶ SEGUIR');
      assert.equal(s.t.length, 0, 'nothing launched');
      assert.equal(s.dropped + s.queue, s.score);
      // The server is drawn, and drawn again after a relayout clears the
      // canvas of its fixed parts.
      const serverDrawn = () => page.evaluate(() => lcdLines.length > 0
        && srvStaticCtx.getImageData(Math.floor(srvStatic.width / 2), Math.floor(srvStatic.height / 2), 1, 1).data[3] > 0);
      assert.ok(await serverDrawn());
      await page.setViewportSize({ width: 1100, height: 700 });
      await until(() => page.evaluate(() => stage.W === 1100), 'the relayout');
      await until(serverDrawn, 'the scene redrawn');
      assert.equal((await pauseState(page)).t.length, 0);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('palette and marks', () => {
  // [query, palette, marks drawn]. One missile of each class frozen at the
  // start of its flight, at a pixel's centre, then the colours and the
  // marks around each head on the game canvas and in the legend.
  const CASES = [['palette=cb', 'cb', true], ['shapes=1', 'default', true], ['', 'default', false]];
  const CB = { s2: [0, 158, 115], s3: [86, 180, 233], s4: [240, 228, 66], s5: [213, 94, 0], other: [204, 121, 167] };
  const DEFAULT = { s2: [77, 255, 136], s3: [77, 210, 255], s4: [255, 211, 77], s5: [255, 77, 106], other: [197, 140, 255] };

  test('each class has its colour, and its own mark on the head and in the legend', async () => {
    const queryOf = (q) => `interval=1000000${q ? `&${q}` : ''}`;
    const { page, api, errors } = await openPage(() => undefined, queryOf(CASES[0][0]));
    try {
      for (const [query, palette, marked] of CASES) {
        if (query !== CASES[0][0]) {
          await page.goto(api.url(queryOf(query)));
          await page.waitForFunction(() => typeof srv === 'object' && srv !== null && typeof last === 'number');
        }
        await freeze(page);
        const got = await page.evaluate((statuses) => {
          missiles = []; rings = []; queue.length = 0; shake = 0;
          CONFIG.SHOW_LABELS = false;
          layout();
          statuses.forEach((status, i) => {
            launch({ ip: `192.0.2.${i}`, status });
            Object.assign(missiles.at(-1), { sx: 140.5 + 200 * i, sy: 150.5, dur: 1e9 });
          });
          frame(last + 1000 / 60);
          const heads = statuses.map((status, i) => {
            const img = gameCtx.getImageData(140 + 200 * i - 12, 150 - 12, 25, 25).data;
            // The pixels of the class's colour (opaque, within 24 on each channel).
            const c = statusColor(status);
            const mask = [];
            for (let p = 0; p < img.length; p += 4) {
              mask.push(img[p + 3] > 200 && [0, 1, 2].every((k) => Math.abs(img[p + k] - c[k]) <= 24) ? 1 : 0);
            }
            return { cls: statusClass(status), color: [...c], mask };
          });
          const pwr = srv.leds[0];
          const led = [...gameCtx.getImageData(Math.floor(pwr.x), Math.floor(pwr.y), 1, 1).data.slice(0, 3)];
          const legend = [...document.querySelectorAll('#legend > span')].map((e) => [
            e.textContent, getComputedStyle(e.querySelector('.bar')).backgroundColor, e.querySelectorAll('canvas.mark').length,
          ]);
          return { heads, led, ledBlue: [...C_BLUE], legend, name: $('legend').getAttribute('aria-label') };
        }, [200, 301, 404, 503, 0]);
        const want = palette === 'cb' ? CB : DEFAULT;
        for (const h of got.heads) {
          assert.deepEqual(h.color, want[h.cls], `${query} ${h.cls} colour`);
          const n = h.mask.reduce((a, b) => a + b, 0);
          if (marked) assert.ok(n >= 12, `${query} ${h.cls}: ${n} pixels of its mark`);
          else assert.equal(n, 0, `${query} ${h.cls}: no mark`);
        }
        if (marked) {
          // Every two classes' marks differ in many pixels.
          for (let a = 0; a < got.heads.length; a++) {
            for (let b = a + 1; b < got.heads.length; b++) {
              const differ = got.heads[a].mask.filter((v, i) => v !== got.heads[b].mask[i]).length;
              assert.ok(differ >= 12, `${query}: ${got.heads[a].cls} and ${got.heads[b].cls} differ in ${differ} pixels`);
            }
          }
        }
        // The power LED is lit in the palette's blue, whitened by 40 %.
        const blue = palette === 'cb' ? [86, 180, 233] : [77, 170, 255];
        assert.deepEqual(got.ledBlue, blue);
        got.led.forEach((v, k) => assert.ok(Math.abs(v - Math.round(blue[k] + (255 - blue[k]) * 0.4)) <= 3, `${query} LED ${got.led}`));
        assert.deepEqual(got.legend, ['s2', 's3', 's4', 's5'].map((k, i) => [`${i + 2}xx`, `rgb(${want[k].join(', ')})`, marked ? 1 : 0]));
        assert.equal(got.name, 'clases de estado HTTP');
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('reduced motion', () => {
  // One impact and one long trail in a frozen page: the bursts asked of the
  // renderer, the shake, the ring and the trail's length.
  function impactAndTrail(page) {
    return page.evaluate(() => {
      missiles = []; rings = []; queue.length = 0; shake = 0;
      const bursts = [];
      const trails = [];
      const r = renderer;
      const { burst, trail } = r;
      r.burst = (...a) => { bursts.push(a); burst.apply(r, a); };
      r.trail = (x0, y0, hx, hy, len, ...a) => { trails.push({ x0, y0, hx, hy, len }); trail.call(r, x0, y0, hx, hy, len, ...a); };
      launch({ ip: '192.0.2.1', status: 503 });
      launch({ ip: '192.0.2.2', status: 200 });
      Object.assign(missiles[0], { t: 0.999, dur: 1 });
      Object.assign(missiles[1], { sx: 20, sy: 60, t: 0.5, dur: 1e9 });
      frame(last + 1000 / 60);
      const ring = { ...rings[0] };
      // The newest missile's trail comes first.
      const got = { bursts: bursts.length, shake, ring, trail: trails[0], reduced: Motion.reduced, cls: document.body.className };
      let frames = 0;
      while (rings.length && frames < 100) {
        frame(last + 1000 / 60);
        frames++;
      }
      got.ringFrames = frames;
      r.burst = burst;
      r.trail = trail;
      return got;
    });
  }

  test('the browser\'s setting or ?motion=reduced: no shake, a short still fade for sparks, short trails', async () => {
    const { page, api, errors } = await openPage(() => undefined, 'interval=1000000', { media: { reducedMotion: 'reduce' } });
    try {
      await freeze(page);
      const reduced = await impactAndTrail(page);
      assert.equal(reduced.reduced, true);
      assert.match(reduced.cls, /\breduced-motion\b/);
      assert.equal(reduced.bursts, 0, 'no sparks');
      assert.equal(reduced.shake, 0, 'no shake');
      assert.equal(reduced.ring.still, true);
      assert.ok(Math.abs(reduced.ring.r - reduced.ring.max / 2) < 1e-9, 'the ring stands at half its size');
      assert.ok(reduced.ringFrames <= 21, `the fade lasts ${reduced.ringFrames} frames`);
      const tr = reduced.trail;
      assert.ok(Math.abs(tr.len - 48) < 1e-9 && Math.abs(Math.hypot(tr.hx - tr.x0, tr.hy - tr.y0) - 48) < 1e-6, `trail ${JSON.stringify(tr)}`);

      // The setting followed as it changes.
      await page.emulateMedia({ reducedMotion: 'no-preference' });
      await until(() => page.evaluate(() => !Motion.reduced), 'the setting followed');
      const full = await impactAndTrail(page);
      assert.equal(full.reduced, false);
      assert.equal(full.bursts, 1);
      assert.ok(full.shake > 1);
      assert.equal(full.ring.still, false);
      assert.ok(full.ringFrames > 30, `a full ring lasts ${full.ringFrames} frames`);
      assert.ok(full.trail.len > 48 && full.trail.x0 === 20 && full.trail.y0 === 60);

      await page.goto(api.url('interval=1000000&motion=reduced'));
      await page.waitForFunction(() => typeof srv === 'object' && srv !== null && typeof last === 'number');
      await freeze(page);
      const byParam = await impactAndTrail(page);
      assert.deepEqual([byParam.reduced, byParam.bursts, byParam.shake, byParam.ring.still], [true, 0, 0, true]);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe('English', () => {
  const STATS = () => ({
    version: 'test',
    replay: { speed: 2, clock: '2026-12-15T10:00:00+01:00', live: false },
    inputs: [{ source: '/var/log/missing.log', state: 'waiting', reason: 'not found' }],
  });

  // Every text the page shows in wall mode with traffic, a replay and a
  // waiting log; then the LCD when the API is out of reach and when idle,
  // and the user agents' words.
  async function visibleTexts(query) {
    const { page, errors } = await openPage(traffic(3), query, { stats: STATS });
    try {
      await until(() => page.evaluate(() => $('geo') && $('replayClock') && $('replayClock').textContent
        && lcdLines.length > 1 && drawnLabels.length > 0 && stats.score > 0), 'traffic, panel, replay and labels');
      const got = await page.evaluate(() => {
        // The LCD as drawn now, with the API out of reach, and idle.
        const lcd = [lcdLines.map((l) => l.text)];
        setApiDown(true);
        drawServer(last / 1000, 0);
        lcd.push(lcdLines.map((l) => l.text.replace(/_$/, '')));
        setApiDown(false);
        waitingInputs = [];
        srv.recent = [];
        drawServer(last / 1000, 0);
        lcd.push(lcdLines.map((l) => l.text.replace(/_$/, '')));
        const sample = ['', 'curl/8.5.0', 'Mozilla/5.0 (compatible; Googlebot/2.1)', '(x'];
        return {
          lang: document.documentElement.lang,
          title: document.title,
          hud: [...document.querySelectorAll('#hud .item')].map((e) => e.textContent),
          replay: [$('replaySpeed').textContent, $('replayClock').textContent],
          status: $('statusText').textContent,
          geo: $('geo').firstChild.textContent,
          country: $('geo').children[1].firstChild.textContent,
          button: $('pause').textContent,
          body: document.body.innerText,
          names: [...document.querySelectorAll('[aria-label]')].map((e) => e.getAttribute('aria-label')),
          lcd,
          ua: sample.map(describeUA),
          labels: drawnLabels.map((l) => l.text),
          pausedNote: TEXT.pausedNote,
          keys: [Object.keys(TEXTS.es), Object.keys(TEXTS.en)],
        };
      });
      assert.deepEqual(errors, []);
      return got;
    } finally {
      await page.close();
    }
  }

  // Words of the Spanish texts that no English text has.
  const SPANISH = /CICLO|EN VUELO|IMPACTOS|DESCARTADAS|conectando|en línea|pendientes|sin conexión|reintentando|no disponible|recibidas|esperando|PAÍSES|ÚLTIMO|Alemania|desconocido|sin user-agent|PAUSA|SEGUIR|EN VIVO|animación|conexiones|clases/;

  test('?lang=en shows every text in English; without it the Spanish texts stay', async () => {
    const en = await visibleTexts('wall=1&lang=en&interval=250');
    assert.deepEqual(en.keys[1], en.keys[0], 'the English table has every text');
    assert.equal(en.lang, 'en');
    assert.equal(en.title, 'stormtap · live connections');
    assert.deepEqual(en.hud.slice(0, 5).map((t) => t.replace(/[+\d.,\s()]+$/, '')), ['SCORE', 'CYCLE', 'IN FLIGHT', 'HITS', 'DROPPED']);
    assert.equal(en.status, 'online · 3 pending');
    assert.equal(en.replay[0], 'REPLAY ×2');
    assert.match(en.replay[1], /^2026-12-15 \d\d:\d\d:\d\d$/);
    assert.equal(en.geo, 'COUNTRIES · LAST MINUTE');
    assert.equal(en.country, 'Germany');
    assert.equal(en.button, '❚❚ PAUSE');
    assert.match(en.lcd[0][0], /^log unavailable: \/var\/log\/missing\.log$/);
    assert.match(en.lcd[0].at(-1), /^\d+\.\d conn\/s · \d+ received$/);
    assert.deepEqual(en.lcd[1], ['no connection to the API', 'retrying']);
    assert.equal(en.lcd[2][1], 'waiting for connections');
    assert.deepEqual(en.ua, ['no user agent', 'curl 8 · script', 'Googlebot · bot', 'unknown']);
    assert.equal(en.pausedNote, 'animation paused; connections keep arriving');
    const shown = [en.title, en.body, ...en.names, ...en.lcd.flat(), ...en.ua, ...en.labels, en.pausedNote];
    for (const text of shown) assert.doesNotMatch(text, SPANISH);

    const es = await visibleTexts('wall=1&interval=250');
    assert.equal(es.lang, 'es');
    assert.equal(es.title, 'stormtap · conexiones en vivo');
    assert.deepEqual(es.hud.slice(0, 5).map((t) => t.replace(/[+\d.,\s()]+$/, '')), ['SCORE', 'CICLO', 'EN VUELO', 'IMPACTOS', 'DESCARTADAS']);
    assert.equal(es.status, 'en línea · 3 pendientes');
    assert.equal(es.replay[0], 'REPLAY ×2');
    assert.match(es.replay[1], /^15\/12\/2026 \d\d:\d\d:\d\d$/);
    assert.equal(es.geo, 'PAÍSES · ÚLTIMO MINUTO');
    assert.equal(es.country, 'Alemania');
    assert.match(es.lcd[0][0], /^log no disponible: \/var\/log\/missing\.log$/);
    assert.match(es.lcd[0].at(-1), /^\d+\.\d conn\/s · \d+ recibidas$/);
    assert.deepEqual(es.lcd[1], ['sin conexión con la API', 'reintentando']);
    assert.equal(es.lcd[2][1], 'esperando conexiones');
    assert.deepEqual(es.ua, ['sin user-agent', 'curl 8 · script', 'Googlebot · bot', 'desconocido']);
  });
});

describe('accessibility engine', () => {
  const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];
  const VIEWS = ['', 'wall=1', 'palette=cb', 'lang=en'];

  test('axe-core finds no WCAG 2.2 A or AA violation in the four views; texts contrast with the sky', async () => {
    const queryOf = (view) => `interval=250${view ? `&${view}` : ''}`;
    const { page, api, errors } = await openPage(traffic(6), queryOf(VIEWS[0]));
    try {
      for (const view of VIEWS) {
        if (view !== VIEWS[0]) await page.goto(api.url(queryOf(view)));
        await until(() => page.evaluate(() => typeof missiles === 'object' && missiles.length > 0 && $('geo') !== null), `${view}: traffic`);
        // The button shown, as on hover or in wall mode.
        await page.mouse.move(600, 300);
        await page.mouse.move(640, 300);
        await until(() => page.evaluate(() => getComputedStyle($('pause')).opacity === '1'), `${view}: the button shown`);
        await page.addScriptTag({ path: AXE });
        const found = await page.evaluate(async (tags) => {
          const brief = (r) => r.violations.map((v) => `${v.id}: ${v.nodes.map((x) => x.target.join(' ')).join(', ')}`);
          const all = await axe.run(document, { runOnly: { type: 'tag', values: tags } });
          // Over the moving canvas axe cannot tell the texts' background:
          // it is the sky, as dark as the page's own, which axe sees once
          // the scene is out of the way.
          $('stage').style.visibility = 'hidden';
          const contrast = await axe.run(document, { runOnly: { type: 'rule', values: ['color-contrast'] } });
          $('stage').style.visibility = '';
          return { all: brief(all), contrast: brief(contrast), checked: contrast.passes.reduce((a, p) => a + p.nodes.length, 0) };
        }, TAGS);
        assert.deepEqual(found.all, [], `${view || 'default'}`);
        assert.deepEqual(found.contrast, [], `${view || 'default'} contrast`);
        assert.ok(found.checked >= 15, `${view || 'default'}: ${found.checked} texts checked for contrast`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
