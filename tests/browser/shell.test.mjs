// The page's shell: document and display, settings from the URL, the polling
// of the API with its client and cursor, the launch queue, demo mode, and the
// page served by the real stormtap.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fakeApi, fileURL, launch, newPage, pageValue, screenshot, startStormtap, waitFor,
} from './lib.mjs';

const conn = (i, extra = {}) => ({ seq: i, ip: `10.0.${(i >> 8) & 255}.${i & 255}`, status: 200, ua: 'curl/8.5.0', ...extra });
const text = (page, sel) => page.textContent(sel);
const sinceOf = (u) => u.searchParams.get('since');
// Bounded wait with room for a busy machine.
const until = (fn, what, timeout = 30000) => waitFor(fn, { timeout, what });

// A gate per request number: the fake API holds request n until open(n).
function gates() {
  const waiting = new Map();
  const get = (n) => {
    if (!waiting.has(n)) {
      let open;
      const p = new Promise((r) => { open = r; });
      waiting.set(n, { p, open });
    }
    return waiting.get(n);
  };
  return { wait: (n) => get(n).p, open: (n) => get(n).open() };
}

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A fresh page on the fake API; the caller ends it with close(). With clock,
// the page gets its own browser context whose time stands still until the
// test moves it with runFor.
async function fakePage(answer, query = '', { clock = false, init } = {}) {
  const context = clock ? await browser.newContext() : browser.context;
  const p = await newPage(context);
  if (init) await p.page.addInitScript(init);
  if (clock) {
    await p.page.clock.install({ time: 1e12 });
    await p.page.clock.pauseAt(1e12 + 1000);
  }
  const api = await fakeApi(p.page, answer);
  await p.page.goto(api.url(query));
  const close = () => (clock ? context.close() : p.page.close());
  return { ...p, api, close };
}

describe('document and display', () => {
  test('starts with the head-up display, legend and styles as designed', async () => {
    // The first poll never gets its answer, and is given up only after 2000 s.
    const { page, errors, close } = await fakePage(() => undefined, 'interval=1000000');
    try {
      assert.equal(await page.title(), 'stormtap · conexiones en vivo');
      assert.equal(await page.getAttribute('html', 'lang'), 'es');
      const items = await page.$$eval('#hud .item', (els) => els.map((e) => [e.className, ...[...e.children].map((c) => c.textContent)]));
      assert.deepEqual(items, [
        ['item', 'SCORE', '0'], ['item cycle', 'CICLO', '+0'], ['item', 'EN VUELO', '0'], ['item', 'IMPACTOS', '0'],
        ['item', 'DESCARTADAS', '0'], ['item', '', 'conectando…'],
      ]);
      assert.deepEqual(await page.$$eval('#hud .item > .label + span', (els) => els.map((e) => e.id)),
        ['score', 'cycle', 'flying', 'hits', 'dropped']);
      assert.deepEqual(await page.$$eval('#stage > canvas', (els) => els.map((e) => e.id)), ['bg', 'game', 'fx']);
      assert.equal(await page.$eval('#status > .dot + #statusText', (e) => e.textContent), 'conectando…');

      const legend = await page.$$eval('#legend > span', (els) => els.map((e) => [e.textContent.trim(), getComputedStyle(e.firstElementChild).backgroundColor]));
      assert.deepEqual(legend, [
        ['2xx', 'rgb(77, 255, 136)'], ['3xx', 'rgb(77, 210, 255)'], ['4xx', 'rgb(255, 211, 77)'], ['5xx', 'rgb(255, 77, 106)'],
      ]);

      // [selector, property, value] at a 1280 px wide window.
      const styles = [
        ['body', 'background-color', 'rgb(4, 6, 13)'],
        ['body', 'color', 'rgb(232, 241, 255)'],
        ['body', 'overflow', 'hidden'],
        ['body', 'user-select', 'none'],
        ['#stage', 'position', 'fixed'],
        ['#fx', 'position', 'absolute'],
        ['#hud', 'position', 'fixed'],
        ['#hud', 'pointer-events', 'none'],
        ['#hud', 'font-size', '14px'],
        ['#hud', 'row-gap', '4px'],
        ['#hud', 'column-gap', '22px'],
        ['#hud', 'padding', '10px 16px'],
        ['#hud', 'align-items', 'baseline'],
        ['#hud', 'flex-wrap', 'wrap'],
        ['#hud .label', 'color', 'rgb(108, 122, 153)'],
        ['#hud .label', 'margin-right', '6px'],
        ['#score', 'font-weight', '700'],
        ['#score', 'color', 'rgb(255, 255, 255)'],
        ['#score', 'font-size', '30px'],
        ['#cycle', 'display', 'inline-block'],
        ['#status .dot', 'width', '8px'],
        ['#status .dot', 'background-color', 'rgb(108, 122, 153)'],
        ['#legend', 'right', '16px'],
        ['#legend', 'bottom', '8px'],
        ['#legend', 'font-size', '11px'],
        ['#legend', 'display', 'flex'],
        ['#legend', 'column-gap', '12px'],
      ];
      const got = await page.evaluate((rows) => rows.map(([sel, prop]) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop)), styles);
      styles.forEach(([sel, prop, want], i) => assert.equal(got[i], want, `${sel} ${prop}`));
      assert.match(await page.$eval('body', (e) => getComputedStyle(e).fontFamily), /^ui-monospace, SFMono-Regular, Menlo, Consolas, "Courier New", monospace$/);

      // The indicator's state classes colour the dot.
      const dots = await page.evaluate(() => ['on', 'off', 'demo'].map((k) => {
        setStatus(k, k);
        return getComputedStyle(document.querySelector('#status .dot')).backgroundColor;
      }));
      assert.deepEqual(dots, ['rgb(77, 255, 136)', 'rgb(255, 77, 106)', 'rgb(255, 211, 77)']);

      // Narrow windows lose the legend; the hud stays.
      await page.setViewportSize({ width: 480, height: 800 });
      assert.equal(await page.isVisible('#legend'), false);
      assert.equal(await page.isVisible('#hud'), true);
      assert.equal(await page.$eval('#hud', (e) => getComputedStyle(e).fontSize), '11px');
      await page.setViewportSize({ width: 481, height: 800 });
      assert.equal(await page.isVisible('#legend'), true);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('status classes change colour at their boundaries, on the missile and in the legend', async () => {
    const { page, errors, close } = await fakePage(() => undefined, 'interval=1000000');
    try {
      await until(() => page.evaluate(() => typeof landDots === 'object' && landDots.length > 0), 'the map');
      const got = await page.evaluate((statuses) => {
        const legend = Object.fromEntries([...document.querySelectorAll('#legend > span')].map(
          (e) => [e.textContent.trim(), getComputedStyle(e.firstElementChild).backgroundColor]));
        const rgb = (c) => `rgb(${c.join(', ')})`;
        return {
          legend,
          missiles: statuses.map((status) => {
            launch({ ip: '192.0.2.1', status });
            return [status, rgb(missiles.at(-1).color), rgb(statusColor(status))];
          }),
        };
      }, [199, 200, 299, 300, 399, 400, 499, 500]);
      // [status, the legend's class]; below 200 is no class of the legend.
      const OTHER = 'rgb(197, 140, 255)';
      const classes = [[199, null], [200, '2xx'], [299, '2xx'], [300, '3xx'], [399, '3xx'], [400, '4xx'], [499, '4xx'], [500, '5xx']];
      assert.deepEqual(got.missiles, classes.map(([status, cls]) => {
        const want = cls ? got.legend[cls] : OTHER;
        return [status, want, want];
      }));
      assert.ok(!Object.values(got.legend).includes(OTHER));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('utilities', async () => {
    const { page, close } = await fakePage(() => undefined);
    try {
      const got = await page.evaluate(async () => {
        const rs = Array.from({ length: 200 }, () => rand(3, 5));
        const path = [];
        const fake = new Proxy({}, { get: (_, k) => (...a) => path.push([k, ...a.map((v) => Math.round(v * 100) / 100)]) });
        rr(fake, 0, 0, 10, 4, 9); // the radius is cut to half the height
        const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
        const [empty, bad, good] = await Promise.all([loadImage(''), loadImage('http://127.0.0.1:9/missing.png'), loadImage(png)]);
        return {
          inRange: rs.every((r) => r >= 3 && r <= 5), spread: Math.max(...rs) - Math.min(...rs) > 1,
          clamps: [clamp(5, 0, 3), clamp(-1, 0, 3), clamp(2, 0, 3)],
          colours: [rgb([255, 77, 106]), rgb([1, 2, 3], 0.5)],
          mono: MONO, $: $('score') === document.getElementById('score'),
          path, empty, bad, good: good instanceof HTMLImageElement && good.crossOrigin === 'anonymous',
        };
      });
      assert.deepEqual(got, {
        inRange: true, spread: true, clamps: [3, 0, 2],
        colours: ['rgba(255,77,106,1)', 'rgba(1,2,3,0.5)'],
        mono: 'ui-monospace, Menlo, Consolas, monospace', $: true,
        path: [['beginPath'], ['moveTo', 2, 0], ['arcTo', 10, 0, 10, 4, 2], ['arcTo', 10, 4, 0, 4, 2],
          ['arcTo', 0, 4, 0, 0, 2], ['arcTo', 0, 0, 10, 0, 2], ['closePath']],
        empty: null, bad: null, good: true,
      });
    } finally {
      await close();
    }
  });
});

describe('settings from the URL', () => {
  // [query, expected settings (subset of CONFIG), hud hidden]
  const CASES = [
    ['', { POLL_INTERVAL_MS: 2000, DEMO: false, SHOW_LABELS: true, SHOW_UA: true, API_URL: 'api/connections', MAP_IMAGE_URL: '', SERVER_IMAGE_URL: '' }, false],
    ['interval=100', { POLL_INTERVAL_MS: 250 }, false],
    ['interval=abc', { POLL_INTERVAL_MS: 2000 }, false],
    ['interval=0', { POLL_INTERVAL_MS: 2000 }, false],
    ['interval=', { POLL_INTERVAL_MS: 2000 }, false],
    ['interval=-5', { POLL_INTERVAL_MS: 250 }, false],
    ['interval=300.5', { POLL_INTERVAL_MS: 300.5 }, false],
    ['interval=4000', { POLL_INTERVAL_MS: 4000 }, false],
    // Timers cannot wait longer than 2^31-1 ms; beyond that they fire at once.
    ['interval=Infinity', { POLL_INTERVAL_MS: 2147483647 }, false],
    ['interval=1e12', { POLL_INTERVAL_MS: 2147483647 }, false],
    ['demo', { DEMO: true }, false],
    ['demo=1', { DEMO: true }, false],
    ['demo=0', { DEMO: false }, false],
    ['labels=', { SHOW_LABELS: true }, false],
    ['labels=0', { SHOW_LABELS: false }, false],
    ['labels=no', { SHOW_LABELS: true }, false],
    ['ua=0', { SHOW_UA: false, SHOW_LABELS: true }, false],
    ['ua=1', { SHOW_UA: true }, false],
    ['map=m.png&server=s.png', { MAP_IMAGE_URL: 'm.png', SERVER_IMAGE_URL: 's.png' }, false],
    ['api=http://127.0.0.1:9/x/api/connections', { API_URL: 'http://127.0.0.1:9/x/api/connections' }, false],
    ['hud=0', {}, true],
    ['hud=1', {}, false],
    ['hud=', {}, false],
    ['hud=00', {}, false],
  ];

  test('each parameter sets its setting', async () => {
    const { page, api, close } = await fakePage(() => ({ connections: [], next: 0 }));
    try {
      for (const [query, want, hidden] of CASES) {
        await page.goto(api.url(query));
        const got = await page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, CONFIG[k]])), Object.keys(want));
        assert.deepEqual(got, want, query);
        assert.equal(await page.isVisible('#hud'), !hidden, `${query}: hud`);
        assert.equal(await page.isVisible('#legend'), !hidden, `${query}: legend`);
      }
    } finally {
      await close();
    }
  });

  test('missing pictures leave the drawn map and server, a loaded one is kept', async () => {
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    const { page, api, close } = await fakePage(() => ({ connections: [], next: 0 }),
      { map: 'http://127.0.0.1:9/missing-map.png', server: png, interval: '250' });
    try {
      await until(() => api.requests.length > 0, 'the first poll');
      assert.equal(await pageValue(page, 'mapImg'), null);
      assert.equal(await pageValue(page, 'serverImg instanceof HTMLImageElement && serverImg.naturalWidth'), 1);
    } finally {
      await close();
    }
  });
});

describe('polling', () => {
  // Time stands still in these pages. step() lets the next poll start after
  // the interval and waits until its cycle has ended (every cycle ends by
  // setting the status, so a placeholder status shows when it is done).
  async function step(page, api, interval = 250) {
    const n = api.requests.length;
    await page.evaluate(() => setStatus('', '·'));
    await page.clock.runFor(interval - 1);
    assert.equal(api.requests.length, n, 'no poll before the interval has passed');
    await page.clock.runFor(1);
    await until(() => api.requests.length === n + 1, `request ${n}`);
    await until(async () => (await text(page, '#statusText')) !== '·', `end of cycle ${n}`);
  }

  test('client, cursor, failures and the status text across a run of answers', async () => {
    const replies = [
      { connections: [conn(1)], next: 41, dropped: 5, pending: 7, count: 1, reset: false },
      'fail',
      { status: 500, body: 'error interno\n', contentType: 'text/plain' },
      { status: 200, body: '<html>not json</html>', contentType: 'text/html' },
      { connections: 'nope', next: '60', pending: 0 },
      { connections: [conn(2), conn(3)], next: 50 },
    ];
    const spy = () => {
      window.__fetches = [];
      window.__bumps = 0;
      const real = window.fetch;
      window.fetch = function (input, init) {
        window.__fetches.push({ cache: init?.cache, signal: init?.signal instanceof AbortSignal, headers: init?.headers ?? null });
        return real.apply(this, arguments);
      };
      document.addEventListener('animationstart', (e) => { if (e.target.id === 'cycle') window.__bumps++; }, true);
    };
    const { page, api, errorsExcept, close } = await fakePage((url, n) => replies[n], 'interval=250', { init: spy, clock: true });
    const status = async () => [await page.getAttribute('#status', 'class'), await text(page, '#statusText')];
    const off = ['item off', 'sin conexión con la API'];
    try {
      await until(async () => (await text(page, '#statusText')) === 'en línea · 7 pendientes', 'first answer');
      assert.deepEqual(await status(), ['item on', 'en línea · 7 pendientes']);
      assert.equal(await text(page, '#dropped'), '5');
      assert.equal(await pageValue(page, 'cursor'), 41);

      await step(page, api); // network failure
      assert.deepEqual(await status(), off);
      assert.equal(await pageValue(page, 'cursor'), 41);
      await step(page, api); // error status
      assert.deepEqual(await status(), off);
      await step(page, api); // a body that is not JSON
      assert.deepEqual(await status(), off);
      assert.equal(await pageValue(page, 'stats.score'), 1);

      await step(page, api); // no array, no numeric cursor, no pending
      assert.deepEqual(await status(), ['item on', 'en línea']);
      assert.equal(await pageValue(page, 'cursor'), 41);
      assert.equal(await text(page, '#cycle'), '+0');

      await step(page, api);
      await page.clock.runFor(250);
      await until(() => api.requests.length === 7, 'request 6');

      const id = await pageValue(page, 'CLIENT_ID');
      assert.deepEqual(api.requests.map(sinceOf), [null, '41', '41', '41', '41', '41', '50']);
      for (const u of api.requests) {
        assert.deepEqual(u.searchParams.getAll('client'), [id]);
        assert.equal(u.searchParams.has('limit'), false);
        assert.equal(u.origin + u.pathname, 'http://127.0.0.1:9/api/connections');
      }
      const got = await page.evaluate(() => ({ score: stats.score, dropped: stats.dropped, cycle: $('cycle').textContent, fetches: window.__fetches.slice(0, 7) }));
      assert.deepEqual({ ...got, fetches: undefined }, { score: 3, dropped: 5, cycle: '+2', fetches: undefined });
      assert.deepEqual(got.fetches, Array(7).fill({ cache: 'no-store', signal: true, headers: null }));
      // The cycle value pulses after each answer that was received, "+0" too.
      await until(() => pageValue(page, 'window.__bumps >= 3'), 'three pulses');
      assert.equal(await pageValue(page, 'window.__bumps'), 3);
      assert.deepEqual(errorsExcept(/Failed to load resource/), []);
    } finally {
      await close();
    }
  });

  test('an API address with its own client keeps its other parameters', async () => {
    const api = 'http://127.0.0.1:9/other/api/connections?client=someone&limit=5&x=%C3%B1';
    const { page, api: fake, close } = await fakePage((u, n) => ({ connections: [], next: 10 + n }), { api, interval: '250' }, { clock: true });
    try {
      await until(async () => (await text(page, '#statusText')) === 'en línea', 'first answer');
      await step(page, fake);
      const id = await pageValue(page, 'CLIENT_ID');
      const [first, second] = fake.requests;
      assert.equal(first.origin + first.pathname, 'http://127.0.0.1:9/other/api/connections');
      assert.deepEqual([...first.searchParams], [['client', id], ['limit', '5'], ['x', 'ñ']]);
      assert.deepEqual([...second.searchParams], [['client', id], ['limit', '5'], ['x', 'ñ'], ['since', '10']]);
    } finally {
      await close();
    }
  });

  test('a large answer fills the queue up to its bound and counts the rest as dropped', async () => {
    const list = Array.from({ length: 3500 }, (_, i) => conn(i));
    const { page, api, close } = await fakePage((u, n) => (n === 0 ? { connections: list, next: 3500, dropped: 9600 } : undefined), '', { clock: true });
    try {
      await until(() => pageValue(page, 'stats.score === 3500'), 'the answer to arrive');
      const got = await page.evaluate(() => ({
        score: stats.score, dropped: stats.dropped, queue: queue.length, first: queue[0].ip, last: queue[queue.length - 1].ip,
        cycle: $('cycle').textContent, droppedText: $('dropped').textContent,
      }));
      assert.deepEqual(got, {
        score: 3500, dropped: 10100, queue: 3000, first: conn(500).ip, last: conn(3499).ip, cycle: '+3500', droppedText: '10.100',
      });
      assert.equal(api.requests.length, 1);
    } finally {
      await close();
    }
  });

  // [query, abort time in ms, interval]
  for (const [query, abortMs, interval] of [['', 5000, 2000], ['interval=4000', 8000, 4000]]) {
    test(`a hanging request is given up after ${abortMs} ms and the next follows ${interval} ms later (${query || 'default'})`, async () => {
      const { page, api, close } = await fakePage(() => undefined, query, { clock: true });
      try {
        await until(() => api.requests.length === 1, 'first request');
        await page.clock.runFor(abortMs - 10);
        assert.equal(await text(page, '#statusText'), 'conectando…');
        await page.clock.runFor(10);
        await until(async () => (await text(page, '#statusText')) === 'sin conexión con la API', 'the abort');
        await page.clock.runFor(interval - 10);
        assert.equal(api.requests.length, 1);
        await page.clock.runFor(10);
        await until(() => api.requests.length === 2, 'second request');
        assert.equal(sinceOf(api.requests[1]), null);
      } finally {
        await close();
      }
    });
  }

  test('the client identifier is a fresh UUID, or base-36 time and random digits', async () => {
    const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    const { page, api, close } = await fakePage(() => ({ connections: [], next: 1 }));
    try {
      const a = await pageValue(page, 'CLIENT_ID');
      await page.reload();
      const b = await pageValue(page, 'CLIENT_ID');
      assert.match(a, uuid);
      assert.match(b, uuid);
      assert.notEqual(a, b);
      await until(() => api.requests.some((u) => u.searchParams.get('client') === b), 'request with the new id');
    } finally {
      await close();
    }

    const noUUID = () => Object.defineProperty(Crypto.prototype, 'randomUUID', { value: undefined, configurable: true });
    const other = await fakePage(() => ({ connections: [], next: 1 }), '', { init: noUUID });
    try {
      const id = await pageValue(other.page, 'CLIENT_ID');
      assert.match(id, /^[0-9a-z]{9,64}$/);
      const t = parseInt(id.slice(0, Date.now().toString(36).length), 36);
      assert.ok(Math.abs(Date.now() - t) < 120000, `time part of ${id}`);
      await until(() => other.api.requests.some((u) => u.searchParams.get('client') === id), 'request with the id');
    } finally {
      await other.close();
    }
  });
});

describe('demo mode', () => {
  test('works from a file without any server', async () => {
    const { page, errors } = await newPage(browser.context);
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    try {
      await page.goto(fileURL('demo&interval=250'));
      await until(() => pageValue(page, 'stats.score >= 10'), 'made-up connections');
      assert.equal(await page.getAttribute('#status', 'class'), 'item demo');
      assert.equal(await text(page, '#statusText'), 'demo');
      assert.equal(await pageValue(page, 'stats.dropped'), 0);
      assert.equal(await text(page, '#dropped'), '0');
      assert.match(await text(page, '#cycle'), /^\+\d+$/);
      assert.deepEqual(requests.filter((u) => !u.startsWith('file:')), []);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  test('made-up batches follow their distributions', async () => {
    const { page } = await newPage(browser.context);
    try {
      await page.goto(fileURL('demo'));
      const s = await page.evaluate(() => {
        const sizes = [];
        const conns = [];
        for (let i = 0; i < 4000; i++) {
          const b = fakeConnections();
          sizes.push(b.length);
          conns.push(...b);
        }
        return { sizes, conns, agents: DEMO_AGENTS };
      });
      assert.ok(s.sizes.every((n) => Number.isInteger(n) && n >= 0 && n <= 39));
      assert.equal(Math.max(...s.sizes), 39);
      const big = s.sizes.filter((n) => n >= 8).length / s.sizes.length; // 0.15 × 32/40 = 0.12
      assert.ok(big > 0.09 && big < 0.15, `share of batches of 8 or more: ${big}`);

      const share = (pred) => s.conns.filter(pred).length / s.conns.length;
      assert.ok(s.conns.every((c) => Object.keys(c).sort().join() === 'ip,status,ua'));
      assert.ok(s.conns.every((c) => [200, 304, 301, 404, 403, 500, 502].includes(c.status)));
      assert.ok(Math.abs(share((c) => c.status === 200) - 0.4) < 0.03);
      assert.ok(Math.abs(share((c) => c.status === 502) - 0.1) < 0.02);
      assert.equal(s.agents.length, 10);
      assert.deepEqual([...new Set(s.conns.map((c) => c.ua))].sort(), [...s.agents].sort());

      const v6 = s.conns.filter((c) => c.ip.includes(':'));
      assert.ok(Math.abs(v6.length / s.conns.length - 0.15) < 0.02, `IPv6 share ${v6.length / s.conns.length}`);
      for (const c of v6) {
        const m = /^2001:db8::([0-9a-f]+)$/.exec(c.ip);
        assert.ok(m && parseInt(m[1], 16) <= 65534, c.ip);
      }
      const parts = s.conns.filter((c) => !c.ip.includes(':')).map((c) => c.ip.split('.').map(Number));
      const ranges = [[1, 222], [0, 254], [0, 254], [1, 254]];
      ranges.forEach(([lo, hi], k) => {
        const vals = parts.map((p) => p[k]);
        assert.ok(parts.every((p) => p.length === 4 && Number.isInteger(p[k])));
        assert.equal(Math.min(...vals), lo, `part ${k} low`);
        assert.equal(Math.max(...vals), hi, `part ${k} high`);
      });
    } finally {
      await page.close();
    }
  });
});

describe('with the real server', () => {
  let st;
  before(async () => { st = await startStormtap(); });
  after(async () => { await st?.stop(); });

  test('appended lines reach the counters; the cursor follows the answers; a stop shows the failure', async () => {
    const { page, errorsExcept } = await newPage(browser.context, { viewport: { width: 1280, height: 720 } });
    const seen = []; // [since, next] per answered request, in order
    const sent = [];
    page.on('request', (r) => { if (r.url().includes('/api/connections')) sent.push(new URL(r.url())); });
    page.on('response', async (r) => {
      if (!r.url().includes('/api/connections')) return;
      try { seen.push([new URL(r.url()).searchParams.get('since'), (await r.json()).next]); } catch {}
    });
    try {
      await page.goto(`${st.url}?interval=250`);
      await until(async () => (await text(page, '#statusText')) === 'en línea', 'en línea');
      assert.equal(await page.getAttribute('#status', 'class'), 'item on');
      const id = await pageValue(page, 'CLIENT_ID');
      assert.equal(sent[0].searchParams.get('client'), id);
      assert.equal(sent[0].searchParams.has('since'), false);

      const statuses = [200, 301, 404, 503, 200, 200, 304, 403, 500, 200];
      st.append(...statuses.map((status, i) => ({ ip: `198.51.100.${i + 1}`, status, ua: i % 2 ? 'curl/8.5.0' : undefined })));
      await until(() => pageValue(page, 'stats.score === 10'), 'ten connections');
      await until(async () => (await text(page, '#score')) === '10', 'score display');
      await until(() => pageValue(page, 'typeof missiles !== "undefined" && missiles.length >= 5'), 'missiles');
      await screenshot(page, 'shell-real-server');
      assert.equal(await text(page, '#dropped'), '0');

      // Each request after the first carries the cursor of the answer before it.
      const answered = seen.length;
      assert.ok(answered >= 2);
      for (let i = 1; i < answered; i++) assert.equal(seen[i][0], String(seen[i - 1][1]), `request ${i}`);
      const cursor = await pageValue(page, 'cursor');
      assert.equal(cursor, 10);

      const before = sent.length;
      await st.stop();
      await until(async () => (await text(page, '#statusText')) === 'sin conexión con la API', 'failure shown');
      await until(() => sent.length >= before + 3, 'more attempts');
      assert.deepEqual(new Set(sent.slice(before).map(sinceOf)), new Set(['10']));
      assert.equal(await pageValue(page, 'cursor'), 10);
      assert.equal(await pageValue(page, 'stats.score'), 10);
      assert.equal(await page.getAttribute('#status', 'class'), 'item off');
      assert.deepEqual(errorsExcept(/Failed to load resource|ERR_CONNECTION_REFUSED/), []);
    } finally {
      await page.close();
    }
  });
});
