// Frame times of the page in headless Chromium (software rendering) at
// 1280x720: once in demo mode, once under a flood of connections. Frame times
// come from requestAnimationFrame time stamps over a fixed window; the number
// of missiles on screen is sampled every frame.
//
//   node bench/frames.mjs            (see bench/frames.sh for the settings)
// Environment: STORMTAP_BUILD (directory holding stormtap and
// stormtap-loggen; default build), FRAMES_SECONDS (default 10), FLOOD_RATE
// (lines per second, default 2000), FRAMES_WARMUP_SECONDS (default 8),
// FRAMES_PAGE_DIR (a directory whose index.html is served instead of the
// page built into stormtap; several separated by ':' are measured one after
// the other in the same run, to compare versions of the page side by side;
// "built" names the page built into stormtap; a build directory's web/ holds
// the page it assembled), FRAMES_QUERY (added to the page's address, e.g.
// "wall=1"), FRAMES_WEBGL_SHAPES=1 (after the flood, measure it again with
// the trails, heads, rings and hot spots drawn in WebGL under the sparks,
// the way the page draws them on a graphics processor; on software WebGL
// the page keeps them on the main canvas).
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD = path.resolve(process.env.STORMTAP_BUILD || path.join(ROOT, 'build'));
// The test harness reads the binary's path when it is loaded.
process.env.STORMTAP_BIN = path.join(BUILD, 'stormtap');
const { PAGE_FILE: BUILT_PAGE, fileURL, launch, newPage, waitFor } = await import('../tests/browser/lib.mjs');
const { startServer, tempDir } = await import('../tests/lib/server.mjs');

const SECONDS = Number(process.env.FRAMES_SECONDS || 10);
const WARMUP = Number(process.env.FRAMES_WARMUP_SECONDS || 8);
const RATE = Number(process.env.FLOOD_RATE || 2000);
const VIEWPORT = { width: 1280, height: 720 };
const PAGE_DIRS = (process.env.FRAMES_PAGE_DIR || 'built').split(':').filter(Boolean)
  .map((d) => (d === 'built' ? '' : path.resolve(d)));
const QUERY = process.env.FRAMES_QUERY || '';

const WEBGL_SHAPES = process.env.FRAMES_WEBGL_SHAPES === '1';
// Moves the shapes to WebGL: a new sparks canvas whose context also draws them.
function webglShapes() {
  if (typeof createTrails !== 'function') return false;
  const cv = document.createElement('canvas');
  cv.id = 'fx';
  fxCanvas.replaceWith(cv);
  Particles = createParticles(cv, true);
  Trails = createTrails(Particles.gl);
  layout();
  return true;
}

// FRAMES_PARTS=1: after the flood, measure it again without each part.
const PARTS = process.env.FRAMES_PARTS === '1';
const PARTS_OFF = [
  ['labels', () => {
    const was = CONFIG.SHOW_LABELS;
    CONFIG.SHOW_LABELS = false;
    window.__partsUndo = () => { CONFIG.SHOW_LABELS = was; };
  }],
  ['trails', () => {
    // Older pages fill trails with gradients (the next part).
    if (typeof TrailLayer === 'undefined') return false;
    const was = TrailLayer.add;
    TrailLayer.add = () => {};
    window.__partsUndo = () => { TrailLayer.add = was; };
  }],
  ['hot spots (older pages: gradient fills, trails too)', () => {
    const fr = gameCtx.fillRect;
    gameCtx.fillRect = function (...a) { return this.fillStyle instanceof CanvasGradient ? undefined : fr.apply(this, a); };
    // Newer pages draw hot spots from pictures.
    const r = renderer;
    const was = r.hotSpots;
    r.hotSpots = () => {};
    window.__partsUndo = () => {
      delete gameCtx.fillRect;
      r.hotSpots = was;
    };
  }],
  ['rings', () => {
    const inner = frame;
    frame = function (t) { rings.length = 0; return inner(t); };
    window.__partsUndo = () => { frame = inner; };
  }],
  ['sparks', () => {
    const p = Particles || CpuParticles;
    const name = Particles ? 'draw' : 'update';
    const was = p[name];
    p[name] = () => {};
    // On software WebGL the spark layer draws them on the main canvas.
    const layer = typeof SparkLayer === 'undefined' ? null : SparkLayer;
    const wasLayer = layer && layer.draw;
    if (layer) layer.draw = () => {};
    window.__partsUndo = () => {
      p[name] = was;
      if (layer) layer.draw = wasLayer;
    };
  }],
  ['server', () => {
    const was = drawServer;
    drawServer = () => {};
    window.__partsUndo = () => { drawServer = was; };
  }],
];

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

// Records the page's frames for `seconds`, with the time its frame()
// spends in script (what it draws is painted later, outside that time).
async function record(page, seconds) {
  return page.evaluate((ms) => new Promise((resolve) => {
    const ts = [];
    const onScreen = [];
    const inFlight = [];
    const script = [];
    const pageFrame = frame;
    frame = function (t) {
      const t0 = performance.now();
      pageFrame(t);
      script.push(performance.now() - t0);
    };
    function tick(t) {
      ts.push(t);
      onScreen.push(missiles.length);
      let n = 0;
      for (const m of missiles) if (!m.done) n++;
      inFlight.push(n);
      if (t - ts[0] < ms) requestAnimationFrame(tick);
      else {
        frame = pageFrame;
        const sparks = Particles === null ? 'canvas fallback'
          : Particles.shapes || typeof SparkLayer === 'undefined' ? 'WebGL' : 'main canvas (WebGL slots)';
        resolve({ ts, onScreen, inFlight, script, sparks, queue: queue.length });
      }
    }
    requestAnimationFrame(tick);
  }), seconds * 1000);
}

function report(name, r) {
  const dts = [];
  for (let i = 1; i < r.ts.length; i++) dts.push(r.ts[i] - r.ts[i - 1]);
  dts.sort((a, b) => a - b);
  const sortedOn = [...r.onScreen].sort((a, b) => a - b);
  const sortedFly = [...r.inFlight].sort((a, b) => a - b);
  const sortedScript = [...r.script].sort((a, b) => a - b);
  const f = (v) => v.toFixed(1);
  console.log(`${name}: ${dts.length} frames in ${f((r.ts.at(-1) - r.ts[0]) / 1000)} s, ` +
    `median ${f(quantile(dts, 0.5))} ms, p95 ${f(quantile(dts, 0.95))} ms, ` +
    `script in frame() median ${f(quantile(sortedScript, 0.5))} ms, ` +
    `missiles on screen median ${quantile(sortedOn, 0.5)} (max ${sortedOn.at(-1)}), ` +
    `in flight median ${quantile(sortedFly, 0.5)}, queue at end ${r.queue}, ` +
    `sparks ${r.sparks}`);
}

if (process.env.FRAMES_SUITE === '1') {
  const { suite } = await import('./frames_suite.mjs');
  await suite({ pageDirs: PAGE_DIRS, builtPage: BUILT_PAGE, seconds: SECONDS, warmup: WARMUP, rate: RATE, launch, newPage, waitFor, quantile, record });
  process.exit(0);
}

const browser = await launch({ viewport: VIEWPORT });
for (const PAGE_DIR of PAGE_DIRS) {
  const PAGE_FILE = PAGE_DIR ? path.join(PAGE_DIR, 'index.html') : BUILT_PAGE;
  console.log(`page: ${PAGE_DIR ? PAGE_FILE : 'built into stormtap'}${QUERY ? ` ?${QUERY}` : ''}`);
  await measure(PAGE_DIR, PAGE_FILE);
}
await browser.close();

async function measure(PAGE_DIR, PAGE_FILE) {
  const cleanups = [];
  try {
    // Demo mode, page opened as a file.
    {
      const { page, errors } = await newPage(browser.context);
      if (PAGE_DIR) await page.goto(`${pathToFileURL(PAGE_FILE).href}?demo${QUERY ? `&${QUERY}` : ''}`);
      else await page.goto(fileURL(`demo${QUERY ? `&${QUERY}` : ''}`));
      await page.waitForFunction(() => typeof last === 'number');
      await page.waitForTimeout(2000);
      report('demo', await record(page, SECONDS));
      if (errors.length) console.log('page errors:', errors.join('; '));
      await page.close();
    }

    // Flood: a local stormtap fed by the log generator, or, without the
    // binaries, a routed API that answers the same volume.
    const haveBins = ['stormtap', 'stormtap-loggen'].every((b) => existsSync(path.join(BUILD, b)));
    const { page, errors } = await newPage(browser.context);
    let name;
    if (haveBins) {
      const tmp = tempDir('stormtap-frames-');
      cleanups.push(tmp.cleanup);
      const log = path.join(tmp.dir, 'access.log');
      writeFileSync(log, '');
      const server = await startServer(['-log', log, ...(PAGE_DIR ? ['-web', PAGE_DIR] : [])]);
      cleanups.unshift(() => server.stop());
      const gen = spawn(path.join(BUILD, 'stormtap-loggen'), ['-rate', String(RATE), '-out', log], { stdio: 'ignore' });
      cleanups.unshift(() => new Promise((resolve) => {
        if (gen.exitCode !== null) return resolve();
        gen.once('exit', resolve);
        gen.kill('SIGTERM');
      }));
      await page.goto(`${server.url}/${QUERY ? `?${QUERY}` : ''}`);
      name = `flood ${RATE}/s (stormtap + stormtap-loggen)`;
    } else {
      console.log(`(no stormtap/stormtap-loggen in ${BUILD}: the flood comes from a routed API instead)`);
      const origin = 'http://127.0.0.1:9';
      const html = readFileSync(PAGE_FILE);
      let last = Date.now();
      let seq = 0;
      await page.route((u) => u.origin === origin && u.pathname === '/', (route) =>
        route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
      await page.route((u) => u.origin === origin && u.pathname === '/api/stats', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
      await page.route((u) => u.origin === origin && u.pathname === '/api/connections', (route) => {
        const now = Date.now();
        const n = Math.min(10000, Math.round(((now - last) / 1000) * RATE));
        last = now;
        const st = [200, 200, 200, 304, 301, 404, 403, 500, 502];
        const connections = Array.from({ length: n }, (_, i) => ({
          seq: ++seq, ip: `198.51.${(seq >> 8) & 255}.${seq & 255}`, status: st[i % st.length],
          ua: 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0',
        }));
        route.fulfill({ status: 200, contentType: 'application/json',
          body: JSON.stringify({ connections, next: seq, count: n, dropped: 0, pending: 0 }) });
      });
      await page.goto(`${origin}/${QUERY ? `?${QUERY}` : ''}`);
      name = `flood ${RATE}/s (routed API)`;
    }
    await waitFor(() => page.evaluate(() => typeof missiles !== 'undefined' && missiles.length >= 300),
      { timeout: 60000, what: 'missiles on screen' });
    await page.waitForTimeout(WARMUP * 1000);
    report(name, await record(page, SECONDS));
    if (PARTS) {
      // What each part costs: the same flood with one part left out at a time.
      for (const [part, off] of PARTS_OFF) {
        if (await page.evaluate(off) === false) {
          console.log(`  (this page has no separate part "${part}")`);
          continue;
        }
        await page.waitForTimeout(2000);
        report(`  without ${part}`, await record(page, SECONDS));
        await page.evaluate(() => window.__partsUndo());
      }
    }
    // Last, as it does not go back.
    if (WEBGL_SHAPES) {
      if (await page.evaluate(webglShapes)) {
        await page.waitForTimeout(2000);
        report('  trails, heads, rings and hot spots in WebGL', await record(page, SECONDS));
      } else {
        console.log('  (this page cannot draw trails in WebGL)');
      }
    }
    // The browser's own favicon request is refused with a 404; not a page error.
    const real = errors.filter((e) => !/Failed to load resource/.test(e));
    if (real.length) console.log('page errors:', real.join('; '));
    await page.close();
  } finally {
    for (const c of cleanups) await c();
  }
}
