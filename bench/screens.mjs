// Screenshots of the page drawn by each of its three renderers, from fixed,
// seeded scenes, and a pixel-by-pixel comparison of two sets of them: to
// show that a change of the page leaves its pictures as they were.
//
//   node bench/screens.mjs shoot PAGE_FILE OUT_DIR
//       writes OUT_DIR/<renderer>-<scene>.png for the page PAGE_FILE (an
//       assembled index.html, e.g. build/web/index.html)
//   node bench/screens.mjs compare DIR_A DIR_B
//       prints, for every PNG of DIR_A also in DIR_B, how many pixels differ,
//       by how much at most and on average (one channel, 0 to 255), and how
//       many by more than FAR levels
//   node bench/screens.mjs PAGE_A PAGE_B OUT_DIR
//       both: OUT_DIR/before and OUT_DIR/after, then the comparison
//
// Renderers, forced from outside the page the way the browser tests force
// them: "gpu" (graphics-processor WebGL; here the WebGL renderer's name is
// made to read as a graphics processor's, so SwiftShader draws that path),
// "pixels" (software WebGL as headless Chromium has it: the page's own pixel
// layers) and "canvas" (no WebGL at all). Scenes: the page is served by
// request routing with an API that never answers, its animation loop is
// stopped, Math.random is a seeded generator and frames are driven by hand
// at 60 a second of page time, so a scene is the same on every run.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { CHROMIUM, CHROMIUM_ARGS } from '../tests/browser/lib.mjs';

const ORIGIN = 'http://127.0.0.1:9';

// Run in the page before its script: how the renderer is forced.
const RENDERERS = {
  gpu: () => {
    const name = 'stormtap screenshots (graphics processor)';
    const get = WebGLRenderingContext.prototype.getParameter;
    WebGLRenderingContext.prototype.getParameter = function (p) {
      return p === 0x9246 || p === this.RENDERER ? name : get.call(this, p);
    };
  },
  pixels: () => {},
  canvas: () => {
    const get = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...a) {
      return kind === 'webgl' || kind === 'experimental-webgl' ? null : get.call(this, kind, ...a);
    };
  },
};

// [name, viewport, device scale, page query, what happens in the page].
const UAS = ['curl/8.5.0', 'python-requests/2.32.3',
  'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0',
  'Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1'];
const SCENES = [
  // Missiles in flight with labels, no impact yet: no sparks, rings or hot spots.
  ['quiet', { width: 1280, height: 720 }, 1, '', { n: 40, frames: 50 }],
  // Trails, heads, labels, impacts: sparks, rings, hot spots, shake, LCD.
  ['busy', { width: 1280, height: 720 }, 1, '', { n: 120, frames: 200 }],
  // 350 missiles on screen (no labels), many sparks.
  ['crowd', { width: 1280, height: 720 }, 1, '', { n: 700, frames: 200 }],
  // As busy with the sparks left out (no burst writes any): the rest of the
  // picture, with the same random numbers for everything else.
  ['busy-nosparks', { width: 1280, height: 720 }, 1, '', { n: 120, frames: 200, noSparks: true }],
  // Device pixel ratio 2.
  ['busy-dpr2', { width: 960, height: 540 }, 2, '', { n: 120, frames: 200 }],
  // Wall mode: decluttered labels, larger server.
  ['wall', { width: 1920, height: 1080 }, 1, 'wall=1', { n: 150, frames: 220 }],
];

function scene({ n, frames, uas, noSparks }) {
  if (noSparks) for (const p of [Particles, CpuParticles]) if (p) p.burst = () => {};
  let seed = 12345;
  Math.random = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed / 4294967296;
  };
  // Launches are paced by the poll interval (the page's own polls wait
  // longer, so that none comes).
  CONFIG.POLL_INTERVAL_MS = 2000;
  missiles = []; rings = []; shake = 0; spawnAcc = 0; queue.length = 0;
  stats.score = 0; stats.shownScore = 0; stats.hits = 0;
  layout();
  srv.hot = []; srv.recent = []; srv.flash = 0; srv.load = 0; srv.fanA = 0;
  last = 10000;
  const st = [200, 200, 200, 304, 404, 500, 503, 0];
  for (let i = 0; i < n; i++) queue.push({ ip: `198.51.${i % 7}.${i}`, status: st[i % st.length], ua: uas[i % 4] });
  stats.score = n;
  for (let i = 0; i < frames; i++) frame(last + 1000 / 60);
  return { hits: stats.hits, missiles: missiles.length, rings: rings.length };
}

async function shoot(pageFile, outDir) {
  mkdirSync(outDir, { recursive: true });
  const html = readFileSync(pageFile);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  try {
    for (const [renderer, force] of Object.entries(RENDERERS)) {
      for (const [name, viewport, deviceScaleFactor, query, opts] of SCENES) {
        const context = await browser.newContext({ viewport, deviceScaleFactor });
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(e.message));
        page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
        await page.addInitScript(force);
        await page.route((u) => u.origin === ORIGIN && u.pathname === '/', (route) =>
          route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
        // The API never answers: the display keeps "conectando…".
        await page.route((u) => u.origin === ORIGIN && u.pathname !== '/', () => {});
        // light=0: the light mode, which slow frames as the page starts on a
        // busy machine could turn on, stays off.
        await page.goto(`${ORIGIN}/?interval=2147483647&light=0${query ? `&${query}` : ''}`);
        await page.waitForFunction(() => typeof srv === 'object' && srv !== null && typeof last === 'number');
        await page.evaluate(() => new Promise((resolve) => {
          window.requestAnimationFrame = () => { resolve(); return 0; };
        }));
        const got = await page.evaluate(scene, { ...opts, uas: UAS });
        // A page whose missiles' layer a worker draws: its last frame drawn.
        await page.evaluate(() => (typeof layersSettled === 'function' ? layersSettled() : null));
        const file = path.join(outDir, `${renderer}-${name}.png`);
        await page.screenshot({ path: file, timeout: 180000 });
        console.log(`${file}: ${JSON.stringify(got)}${errors.length ? ` errors: ${errors.join('; ')}` : ''}`);
        await context.close();
      }
    }
  } finally {
    await browser.close();
  }
}

// How far apart (levels of one channel, 0 to 255) two pixels must be to
// count as visibly different rather than rounded or anti-aliased apart.
const FAR = 32;

// Decodes both pictures in the browser and counts the pixels that differ,
// and those that differ by more than FAR.
async function compare(dirA, dirB) {
  const files = readdirSync(dirA).filter((f) => f.endsWith('.png') && existsSync(path.join(dirB, f))).sort();
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const rows = [];
  try {
    const page = await browser.newPage();
    await page.evaluate((far) => { window.FAR = far; }, FAR);
    for (const f of files) {
      const a = readFileSync(path.join(dirA, f)).toString('base64');
      const b = readFileSync(path.join(dirB, f)).toString('base64');
      const r = await page.evaluate(async ([a, b]) => {
        const load = async (s) => {
          const img = new Image();
          img.src = `data:image/png;base64,${s}`;
          await img.decode();
          const c = document.createElement('canvas');
          c.width = img.naturalWidth;
          c.height = img.naturalHeight;
          const g = c.getContext('2d');
          g.drawImage(img, 0, 0);
          return g.getImageData(0, 0, c.width, c.height);
        };
        const [x, y] = await Promise.all([load(a), load(b)]);
        if (x.width !== y.width || x.height !== y.height) return { size: `${x.width}x${x.height} vs ${y.width}x${y.height}` };
        let diff = 0;
        let max = 0;
        let far = 0;
        let sum = 0;
        for (let i = 0; i < x.data.length; i += 4) {
          let d = 0;
          for (let c = 0; c < 4; c++) d = Math.max(d, Math.abs(x.data[i + c] - y.data[i + c]));
          if (d) diff++;
          if (d > max) max = d;
          if (d > FAR) far++;
          sum += d;
        }
        return { pixels: x.width * x.height, diff, max, far, mean: sum / Math.max(1, diff) };
      }, [a, b]);
      rows.push([f, r]);
      console.log(r.size ? `${f}: sizes differ (${r.size})` : `${f}: ${r.diff} of ${r.pixels} pixels differ (max ${r.max}, ` +
        `mean ${r.mean.toFixed(1)} over those), ${r.far} by more than ${FAR} (${((100 * r.far) / r.pixels).toFixed(3)} %)`);
    }
  } finally {
    await browser.close();
  }
  return rows;
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === 'shoot' && args.length === 2) {
  await shoot(args[0], args[1]);
} else if (cmd === 'compare' && args.length === 2) {
  await compare(args[0], args[1]);
} else if (cmd && args.length === 2 && !['shoot', 'compare'].includes(cmd)) {
  const out = args[1];
  await shoot(cmd, path.join(out, 'before'));
  await shoot(args[0], path.join(out, 'after'));
  const rows = await compare(path.join(out, 'before'), path.join(out, 'after'));
  writeFileSync(path.join(out, 'compare.json'), `${JSON.stringify(Object.fromEntries(rows), null, 1)}\n`);
} else {
  console.error('usage: node bench/screens.mjs shoot PAGE_FILE OUT_DIR | compare DIR_A DIR_B | PAGE_A PAGE_B OUT_DIR');
  process.exit(2);
}
