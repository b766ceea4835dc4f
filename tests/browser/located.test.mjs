// Members the server adds when its options are on: a connection's place
// (geo) and host, and the replay reported by /api/stats. The page gets them
// from a routed API.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeApi, launch, newPage, screenshot, waitFor } from './lib.mjs';

const until = (fn, what, timeout = 30000) => waitFor(fn, { timeout, what });
const EMPTY = { connections: [], next: 0, dropped: 0, pending: 0 };
const MADRID = { cc: 'ES', country: 'Spain', city: 'Madrid', lat: 40.4165, lon: -3.7026 };

let browser;
before(async () => { browser = await launch({ viewport: { width: 1280, height: 720 } }); });
after(async () => { await browser?.close(); });

// A page whose polls get answers(n) (then nothing new) and whose statistics
// requests get stats(n).
async function openPage(answers, { query = 'interval=250', stats } = {}) {
  const p = await newPage(browser.context);
  const api = await fakeApi(p.page, (u, n) => answers(n) ?? EMPTY, stats ? { stats } : {});
  await p.page.goto(api.url(query));
  await p.page.waitForFunction(() => typeof srv === 'object' && srv !== null && typeof last === 'number');
  return { ...p, api };
}

describe('located connections', () => {
  test('a record with geo starts at its projected point on the map; others where they always did', async () => {
    const conns = [
      { seq: 1, ip: '192.0.2.10', status: 200, ua: 'curl/8.5.0', geo: MADRID, host: 'web1' },
      { seq: 2, ip: '192.0.2.11', status: 200, geo: { cc: 'AU', lat: -33.87, lon: 151.21 } },
      { seq: 3, ip: '192.0.2.12', status: 404, geo: { cc: 'FR', country: 'France' }, host: 'web2' },
      { seq: 4, ip: '192.0.2.13', status: 500, host: 'web1' },
      { seq: 5, ip: '192.0.2.14', status: 200 },
      { seq: 6, ip: '192.0.2.15', status: 200, geo: { lat: 'x', lon: 3 } },
    ];
    const { page, errors } = await openPage((n) => (n === 0 ? { connections: conns, next: 6 } : undefined));
    try {
      // Stop launching to read the missiles as launched.
      await until(() => page.evaluate(() => missiles.length + queue.length >= 6 || stats.score >= 6), 'the answer');
      await page.evaluate((c) => { window.__conns = c; }, conns);
      const rows = await page.evaluate(() => {
        queue.length = 0;
        missiles = [];
        for (const c of window.__conns) launch(c);
        const ys = [...new Set(landDots.map((d) => d[1]))].sort((a, b) => a - b);
        const step = ys[1] - ys[0];
        return missiles.map((m) => {
          const c = window.__conns.find((k) => k.ip === m.ip);
          const p = c.geo ? projectGeo(c.geo.lat, c.geo.lon) : null;
          const dot = landDots[m.hash % landDots.length];
          const nearestLand = p ? Math.min(...landDots.map((d) => Math.hypot(d[0] - p[0], d[1] - p[1]))) : null;
          return { ip: m.ip, sx: m.sx, sy: m.sy, p, dot, label: labelText(m), nearestLand, step };
        });
      });
      const [madrid, sydney, paris, web1, plain, bad] = rows;
      // The map's own projection: longitude across the width, latitude 82 to -56 down the band.
      const band = await page.evaluate(() => [stage.W, stage.mapTop, stage.mapBot]);
      const want = (lat, lon) => [((lon + 180) / 360) * band[0], band[1] + ((82 - lat) / 138) * (band[2] - band[1])];
      for (const [row, lat, lon] of [[madrid, 40.4165, -3.7026], [sydney, -33.87, 151.21]]) {
        const [x, y] = want(lat, lon);
        assert.ok(Math.abs(row.p[0] - x) < 1e-9 && Math.abs(row.p[1] - y) < 1e-9, `${row.ip} projected ${row.p}`);
        assert.ok(Math.abs(row.sx - x) <= 4 && Math.abs(row.sy - y) <= 4, `${row.ip} starts at ${row.sx},${row.sy}, ${x},${y}`);
        // Both cities lie on the dotted land (within a dot step of a land dot).
        assert.ok(row.nearestLand <= 1.5 * row.step, `${row.ip} is ${row.nearestLand} px from land`);
        assert.ok(Math.hypot(row.sx - row.dot[0], row.sy - row.dot[1]) > 10, `${row.ip} not at its address's dot`);
      }
      for (const row of [paris, web1, plain, bad]) {
        assert.equal(row.sx, row.dot[0], row.ip);
        assert.ok(Math.abs(row.sy - row.dot[1]) <= 3, row.ip);
      }
      assert.deepEqual(rows.map((r) => r.label), [
        '192.0.2.10 · Madrid → web1', '192.0.2.11 · AU', '192.0.2.12 · FR → web2', '192.0.2.13 → web1',
        '192.0.2.14', '192.0.2.15',
      ]);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  test('the label carries place and host on the default page and in declutter mode', async () => {
    for (const query of ['interval=250', 'declutter=1&interval=250']) {
      const { page } = await openPage(() => undefined, { query });
      try {
        const texts = await page.evaluate(() => new Promise((resolve) => {
          window.requestAnimationFrame = () => 0;
          setTimeout(() => {
            missiles = [];
            launch({ ip: '192.0.2.20', status: 200, ua: 'curl/8.5.0', geo: { cc: 'ES', city: 'Sevilla', lat: 37.39, lon: -5.99 }, host: 'web3' });
            const out = [];
            const ft = gameCtx.fillText;
            gameCtx.fillText = function (t, ...a) { out.push(t); return ft.call(this, t, ...a); };
            try { frame(last + 1); } finally { gameCtx.fillText = ft; }
            resolve(out.filter((t) => t.startsWith('192.')));
          }, 50);
        }));
        assert.deepEqual(texts, ['192.0.2.20 · Sevilla → web3'], query);
      } finally {
        await page.close();
      }
    }
  });

  test('the panel lists the countries of the last minute; ?geo=0 and traffic without geo show none', async () => {
    const batch = [
      ...Array.from({ length: 5 }, (_, i) => ({ seq: i + 1, ip: `192.0.2.${i}`, status: 200, geo: MADRID })),
      ...Array.from({ length: 3 }, (_, i) => ({ seq: 6 + i, ip: `198.51.100.${i}`, status: 200, geo: { cc: 'FR', country: 'France', lat: 48.85, lon: 2.35 } })),
      { seq: 9, ip: '203.0.113.1', status: 200, geo: { cc: 'US', country: 'United States', city: 'Ashburn', lat: 39.04, lon: -77.49 } },
      { seq: 10, ip: '203.0.113.2', status: 200, geo: { country: 'Atlantis' } },
      { seq: 11, ip: '203.0.113.3', status: 200 },
    ];
    const rowsOf = (page) => page.$$eval('#geo > div', (els) => els.map((e) => e.textContent));
    {
      const { page, errors } = await openPage((n) => (n < 2 ? { connections: batch, next: 11 * (n + 1) } : undefined));
      try {
        await until(async () => (await rowsOf(page)).length > 0 && (await page.evaluate(() => stats.score)) >= 22, 'the panel');
        await page.waitForTimeout(1100);
        assert.deepEqual(await rowsOf(page), ['PAÍSES · ÚLTIMO MINUTO', 'España10', 'Francia6', 'Atlantis2', 'Estados Unidos2']);
        const box = await page.$eval('#geo', (e) => { const r = e.getBoundingClientRect(); return [r.left, r.bottom, innerHeight]; });
        assert.ok(box[0] >= 0 && box[1] <= box[2]);
        await screenshot(page, 'geo-panel-1280x720');
        // A minute later the counts are gone and so is the panel.
        await page.evaluate(() => { for (const b of geoSeconds) b.sec -= 61; showGeoPanel(); });
        assert.equal(await page.$('#geo'), null);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    }
    for (const [query, answer] of [['geo=0&interval=250', batch], ['interval=250', batch.map(({ geo, ...c }) => c)]]) {
      const { page } = await openPage((n) => (n === 0 ? { connections: answer, next: 11 } : undefined), { query });
      try {
        await until(() => page.evaluate(() => stats.score >= 11), 'the answer');
        await page.waitForTimeout(1100);
        assert.equal(await page.$('#geo'), null, query);
      } finally {
        await page.close();
      }
    }
  });
});

describe('replay indicator', () => {
  test('shown only while /api/stats reports a replay; the clock runs; caught up shows EN VIVO', async () => {
    // The connection answers ask for the statistics again with a reset.
    let replay = { speed: 60, clock: '2026-12-15T10:00:00+01:00', live: false };
    const stats = () => ({ version: 'test', ...(replay ? { replay } : {}) });
    let resetNext = false;
    const { page, api, errors } = await openPage(() => {
      const r = resetNext;
      resetNext = false;
      return { ...EMPTY, reset: r };
    }, { stats });
    const shown = () => page.evaluate(() => {
      const el = document.getElementById('replay');
      return el ? [$('replaySpeed').textContent, $('replayClock').textContent] : null;
    });
    try {
      await until(async () => (await shown()) !== null, 'the indicator');
      const first = await shown();
      assert.equal(first[0], 'REPLAY ×60');
      assert.match(first[1], /^15\/12\/2026 10:0\d:\d\d$/);
      // One second later the replayed clock is about a minute on.
      await page.waitForTimeout(1500);
      const later = await shown();
      assert.ok(later[1] > first[1], `${first[1]} then ${later[1]}`);
      await page.waitForTimeout(3000);
      assert.equal(api.statsRequests.length, 1, 'asked once while nothing changed');
      assert.equal(await page.evaluate(() => $('hud').lastElementChild.id), 'replay');

      replay = { speed: 60, clock: '2026-12-16T09:00:00+01:00', live: true };
      resetNext = true;
      await until(async () => (await shown())?.[1] === 'EN VIVO', 'caught up');
      assert.equal((await shown())[0], 'REPLAY ×60');
      await screenshot(page, 'replay-1280x720');

      replay = null;
      resetNext = true;
      await until(async () => (await shown()) === null, 'no replay');
      assert.equal(await page.$$eval('#hud .item', (els) => els.length), 6);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  test('without a replay the statistics are asked for once, and never in demo mode', async () => {
    const { page, api } = await openPage(() => undefined);
    try {
      await until(() => api.requests.length >= 8, 'eight polls');
      assert.equal(api.statsRequests.length, 1);
      assert.equal(new URL(api.statsRequests[0]).pathname, '/api/stats');
      assert.equal(await page.$('#replay'), null);
      await page.goto(api.url('demo&interval=250'));
      await page.waitForTimeout(1500);
      assert.equal(api.statsRequests.length, 1);
    } finally {
      await page.close();
    }
  });
});
