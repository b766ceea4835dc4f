// The frame benchmark's side-by-side run (bench/frames.sh, FRAMES_SUITE=1):
// several builds of the page, one after the other in each setting, under a
// flood of connections served by request routing (350 missiles in flight),
// at 1280x720, 1920x1080 and 3840x2160 in wall mode; first on a quiet
// machine, then with one core kept busy by `stress-ng --cpu 1` (or a busy
// loop in a child process without it) for the whole pass.
//
// Per page and setting: median and 95th-percentile frame time (from
// requestAnimationFrame time stamps), the script of frame() (median and
// p95), for a page with a layer worker the frames it drew a second and
// its drawing time per frame (layers.js), and
// processor time per frame: of the page's main thread and of its renderer
// process (all threads: script, canvas rasterisation), from the
// DevTools protocol's Performance metrics, and of the whole browser (its
// compositor and every other process too, from /proc). That last figure and the script time are
// the steadiest on a shared machine: frame times round up to whole
// refreshes and move with whatever else runs.
//
// Pages are measured with ?light=0, everything drawn whatever the frame
// time; in the busy pass the last page is measured once more with its light
// mode on (the "light" column: the step it was at as the window ended).
// FRAMES_PROFILE=1 adds, at 1280x720 (or the setting FRAMES_PROFILE_CASE
// names, e.g. 3840x2160), a sampled processor profile of the page's main
// thread per page: the functions with the most time of their own, and the
// garbage collector's share.
// Before those, unless FRAMES_DRIVEN=0, the driven measure (see driven()):
// the frame's own cost, script and drawing, with nothing left to chance.
// FRAMES_CASES narrows the settings (e.g. "1280x720,1920x1080"); FRAMES_LOADS
// the passes ("quiet", "busy" or both, the default).
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

const CASES = [
  ['1280x720', { width: 1280, height: 720 }, ''],
  ['1920x1080', { width: 1920, height: 1080 }, ''],
  ['3840x2160 wall', { width: 3840, height: 2160 }, 'wall=1'],
];

// Keeps one core busy until stopped: stress-ng when installed, else a loop.
function busyCore() {
  const haveStress = spawnSync('sh', ['-c', 'command -v stress-ng'], { stdio: 'ignore' }).status === 0;
  const child = haveStress
    ? spawn('stress-ng', ['--cpu', '1', '--quiet'], { stdio: 'ignore', detached: true })
    : spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore', detached: true });
  return {
    what: haveStress ? 'stress-ng --cpu 1' : 'a busy loop',
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      // stress-ng's workers are its children: the whole group, by its id.
      try { process.kill(-child.pid, 'SIGTERM'); } catch { child.kill('SIGTERM'); }
    }),
  };
}

// Serves the page and a flood of `rate` connections a second at ORIGIN.
const ORIGIN = 'http://127.0.0.1:9';
async function routeFlood(page, html, rate) {
  let last = Date.now();
  let seq = 0;
  await page.route((u) => u.origin === ORIGIN && u.pathname === '/', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.route((u) => u.origin === ORIGIN && u.pathname === '/api/stats', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
  await page.route((u) => u.origin === ORIGIN && u.pathname === '/api/connections', (route) => {
    const now = Date.now();
    const n = Math.min(10000, Math.round(((now - last) / 1000) * rate));
    last = now;
    const st = [200, 200, 200, 304, 301, 404, 403, 500, 502];
    const connections = Array.from({ length: n }, (_, i) => ({
      seq: ++seq, ip: `198.51.${(seq >> 8) & 255}.${seq & 255}`, status: st[i % st.length],
      ua: 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0',
    }));
    route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ connections, next: seq, count: n, dropped: 0, pending: 0 }) });
  });
}

// Processor time (ms) used so far by the browser: the children of this
// process whose name says Chromium, and all their descendants (renderer and
// compositor included).
const TICK_MS = 1000 / Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim() || 100);
// The browser's processes, as browserCpuMs() finds them: pid to its time.
function browserProcesses() {
  const parent = new Map();
  const roots = new Set();
  const cpu = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(d), Number(f[1]));
      if (Number(f[1]) === process.pid && /chrom/i.test(stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')))) roots.add(Number(d));
      cpu.set(Number(d), (Number(f[11]) + Number(f[12])) * TICK_MS);
    } catch { /* gone meanwhile */ }
  }
  const mine = new Map();
  for (const [pid, t] of cpu) {
    for (let p = pid; p > 1; p = parent.get(p) || 0) {
      if (roots.has(p)) {
        mine.set(pid, t);
        break;
      }
    }
  }
  return mine;
}
function browserCpuMs() {
  let sum = 0;
  for (const t of browserProcesses().values()) sum += t;
  return sum;
}
// Processor time (ms) used so far by the browser's dedicated workers (the
// threads named DedicatedWorker: the page's layer workers).
function workerCpuMs() {
  let sum = 0;
  for (const pid of browserProcesses().keys()) {
    try {
      for (const t of readdirSync(`/proc/${pid}/task`)) {
        const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
        if (stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) !== 'DedicatedWorker') continue;
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        sum += (Number(f[11]) + Number(f[12])) * TICK_MS;
      }
    } catch { /* gone meanwhile */ }
  }
  return sum;
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

// The functions with the most time of their own in a profile, and the
// garbage collector's share.
function summarise(profile, top = 12) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas;
  let total = 0;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const d = dt[i] || 0;
    total += d;
    const cf = n.callFrame;
    const key = cf.functionName ? `${cf.functionName}:${cf.lineNumber + 1}` : cf.url ? `(anonymous):${cf.lineNumber + 1}` : cf.functionName || n.callFrame.url || '(?)';
    const name = cf.url || cf.functionName ? key : `(${cf.functionName})`;
    self.set(name, (self.get(name) || 0) + d);
  }
  const rows = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
  return { total, rows };
}

// The driven measure: a seeded scene (Math.random a fixed generator, the
// API never answering, a queue kept at 2,000 connections) whose frames are
// called by hand at 60 a second of page time, each followed by a one-pixel
// read of the main canvas, which makes the canvas draw what the frame asked
// for before the clock stops. Every page gets the same scene, frame for
// frame, so the figures compare work rather than luck; batches of frames
// alternate between the pages, so that whatever else runs weighs on both.
function drivenScene() {
  let seed = 12345;
  Math.random = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed / 4294967296;
  };
  CONFIG.POLL_INTERVAL_MS = 2000;
  missiles = []; rings = []; shake = 0; spawnAcc = 0; queue.length = 0;
  layout();
  last = 10000;
  const st = [200, 200, 200, 304, 404, 500, 503, 0];
  let n = 0;
  const refill = () => {
    while (queue.length < 2000) {
      n++;
      queue.push({ ip: `198.51.${n % 7}.${n & 255}`, status: st[n % st.length], ua: 'curl/8.5.0' });
    }
  };
  for (let i = 0; i < 300; i++) {
    refill();
    frame(last + 1000 / 60);
  }
  // A page whose layer workers draw the missiles' layer (layers.js): each
  // frame waits for the workers to have drawn it, outside the clock, and
  // their own drawing time (both added) is counted apart.
  const layers = typeof LayerWorker === 'object' && LayerWorker && !LayerWorker.failed ? LayerWorker : null;
  if (layers) layers.probe = true;
  window.__driveFrames = async (count) => {
    const ms = [];
    const busy0 = layers ? layers.busyMs : 0;
    const drawn0 = layers ? layers.drawn : 0;
    for (let i = 0; i < count; i++) {
      refill();
      const t0 = performance.now();
      frame(last + 1000 / 60);
      gameCtx.getImageData(0, 0, 1, 1);
      ms.push(performance.now() - t0);
      if (layers) await layersSettled();
    }
    return {
      ms, missiles: missiles.length, rings: rings.length,
      worker: layers ? { ms: layers.busyMs - busy0, frames: layers.drawn - drawn0 } : null,
    };
  };
}

async function driven(browser, pages, cases, quantile) {
  const f = (v) => v.toFixed(1).padStart(5);
  console.log('\n== driven: the same seeded scene in every page, 60 frames a second of page time, each drawn before the next');
  console.log('setting          page           frames  median    min    p95  main/frame  missiles rings  worker/frame');
  for (const [cname, viewport, caseQuery] of cases) {
    const open = [];
    for (const pg of pages) {
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      await page.route((u) => u.origin === ORIGIN && u.pathname === '/', (route) =>
        route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pg.html }));
      await page.route((u) => u.origin === ORIGIN && u.pathname !== '/', () => {});
      await page.goto(`${ORIGIN}/?interval=2147483647&light=0${caseQuery ? `&${caseQuery}` : ''}`);
      await page.waitForFunction(() => typeof srv === 'object' && srv !== null && typeof last === 'number');
      await page.evaluate(() => new Promise((resolve) => {
        window.requestAnimationFrame = () => { resolve(); return 0; };
      }));
      await page.evaluate(drivenScene);
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
      open.push({ pg, context, page, cdp, ms: [], cpu: 0, got: null, wms: 0, wframes: 0, wcpu: 0 });
    }
    for (let round = 0; round < 6; round++) {
      for (const o of open) {
        const t0 = (await metrics(o.cdp)).ThreadTime;
        const w0 = workerCpuMs();
        o.got = await o.page.evaluate((n) => window.__driveFrames(n), 20);
        o.wcpu += workerCpuMs() - w0;
        o.cpu += (await metrics(o.cdp)).ThreadTime - t0;
        o.ms.push(...o.got.ms);
        if (o.got.worker) {
          o.wms += o.got.worker.ms;
          o.wframes += o.got.worker.frames;
        }
      }
    }
    for (const o of open) {
      const ms = o.ms.sort((a, b) => a - b);
      console.log(`${cname.padEnd(16)} ${o.pg.name.padEnd(13)} ${String(ms.length).padStart(7)} ${f(quantile(ms, 0.5))}  ${f(ms[0])}  ${f(quantile(ms, 0.95))}` +
        `       ${f((1000 * o.cpu) / ms.length)}   ${String(o.got.missiles).padStart(7)} ${String(o.got.rings).padStart(5)}` +
        `  ${o.wframes ? `${f(o.wms / o.wframes)} (${o.wframes} drawn), processor ${f(o.wcpu / ms.length)}` : '    -'}`);
      await o.context.close();
    }
  }
}

export async function suite({ pageDirs, builtPage, seconds, warmup, rate, launch, newPage, waitFor, quantile, record }) {
  const pages = pageDirs.map((d) => {
    const file = d ? path.join(d, 'index.html') : builtPage;
    return { name: d ? path.basename(d) || d : 'built', file, html: readFileSync(file) };
  });
  const wantCases = process.env.FRAMES_CASES ? process.env.FRAMES_CASES.split(',') : null;
  const cases = CASES.filter(([name]) => !wantCases || wantCases.some((w) => name.startsWith(w)));
  const loads = (process.env.FRAMES_LOADS || 'quiet,busy').split(',').filter((l) => l === 'quiet' || l === 'busy');
  const profile = process.env.FRAMES_PROFILE === '1';
  const f = (v) => v.toFixed(1).padStart(5);
  console.log(`flood ${rate}/s (routed API), ${warmup} s warm-up, ${seconds} s measured; pages: ` +
    pages.map((p) => `${p.name} = ${p.file}`).join(', '));
  const browser = await launch({});
  // launch() opens a first context of its own; each setting makes its own.
  await browser.context.close();
  try {
    if (process.env.FRAMES_DRIVEN !== '0') await driven(browser, pages, cases, quantile);
    for (const load of loads) {
      const busy = load === 'busy' ? busyCore() : null;
      console.log(`\n== ${busy ? `one core kept busy (${busy.what})` : 'quiet (apart from what else runs)'}`);
      console.log('setting          page           frames median    p95  script med   p95  main/frame  renderer  browser  light');
      try {
        for (const [cname, viewport, caseQuery] of cases) {
          // Each page with everything drawn (light=0; older pages ignore
          // it); on the busy machine the last page once more with its light
          // mode free to act.
          const runs = pages.map((pg) => ({ ...pg, query: ['light=0', caseQuery].filter(Boolean).join('&') }));
          if (busy) runs.push({ ...pages.at(-1), name: `${pages.at(-1).name}+light`, query: caseQuery });
          for (const pg of runs) {
            const { query } = pg;
            const context = await browser.newContext({ viewport });
            const { page, errors } = await newPage(context);
            await routeFlood(page, pg.html, rate);
            await page.goto(`${ORIGIN}/${query ? `?${query}` : ''}`);
            await waitFor(() => page.evaluate(() => typeof missiles !== 'undefined' && missiles.length >= 300),
              { timeout: 90000, what: 'missiles on screen' });
            await page.waitForTimeout(warmup * 1000);
            const cdp = await context.newCDPSession(page);
            await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
            const m0 = await metrics(cdp);
            const b0 = browserCpuMs();
            // The layer workers' frames drawn over the window, where there
            // are some, each drawn in full within their drawing time (probe).
            const layerFrames = () => page.evaluate(() => {
              if (typeof LayerWorker !== 'object' || !LayerWorker || LayerWorker.failed) return null;
              LayerWorker.probe = true;
              return { drawn: LayerWorker.drawn, ms: LayerWorker.busyMs, at: performance.now() };
            });
            const l0 = await layerFrames();
            const r = await record(page, seconds);
            const l1 = await layerFrames();
            const b1 = browserCpuMs();
            const m1 = await metrics(cdp);
            const light = await page.evaluate(() => (typeof lightLevel === 'number' ? lightLevel : '-'));
            const frames = r.ts.length - 1;
            const dts = [];
            for (let i = 1; i < r.ts.length; i++) dts.push(r.ts[i] - r.ts[i - 1]);
            dts.sort((a, b) => a - b);
            const sc = [...r.script].sort((a, b) => a - b);
            const on = [...r.inFlight].sort((a, b) => a - b);
            const cpu = (1000 * (m1.ProcessTime - m0.ProcessTime)) / frames;
            const main = (1000 * (m1.ThreadTime - m0.ThreadTime)) / frames;
            const all = (b1 - b0) / frames;
            console.log(`${cname.padEnd(16)} ${pg.name.padEnd(13)} ${String(frames).padStart(7)} ${f(quantile(dts, 0.5))} ${f(quantile(dts, 0.95))}` +
              `       ${f(quantile(sc, 0.5))} ${f(quantile(sc, 0.95))}      ${f(main)}     ${f(cpu)}     ${f(all)}  ${light}` +
              `   (in flight ${quantile(on, 0.5)})` +
              (l0 && l1 ? `  layer workers: ${f((1000 * (l1.drawn - l0.drawn)) / (l1.at - l0.at))} frames/s, ` +
                `${f((l1.ms - l0.ms) / Math.max(1, l1.drawn - l0.drawn))} ms each` : ''));
            if (profile && !busy && cname.startsWith(process.env.FRAMES_PROFILE_CASE || '1280x720')) {
              await cdp.send('Profiler.enable');
              await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
              await cdp.send('Profiler.start');
              await page.waitForTimeout(5000);
              const { profile: prof } = await cdp.send('Profiler.stop');
              const { total, rows } = summarise(prof);
              console.log(`  profile of ${pg.name}, ${(total / 1e6).toFixed(1)} s sampled, self time:`);
              for (const [name, t] of rows) console.log(`    ${((100 * t) / total).toFixed(1).padStart(5)}%  ${name}`);
            }
            const real = errors.filter((e) => !/Failed to load resource/.test(e));
            if (real.length) console.log('  page errors:', real.join('; '));
            await context.close();
          }
        }
      } finally {
        if (busy) await busy.stop();
      }
    }
  } finally {
    await browser.close();
  }
}
