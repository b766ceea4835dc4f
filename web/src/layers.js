// Layer worker: the missiles' layer drawn off the main thread, for the
// renderer without a graphics processor (renderer.js), by a worker of its
// own on a canvas of its own laid between the game canvas and the fx
// canvas: the trails, heads and impact rings, and the sparks over them. The
// main thread then keeps the scene's logic, the server, its hot spots and
// the labels; each frame it notes the shapes in a buffer and hands it to the
// worker with the sparks born since the last frame (both transferred, not
// copied, and handed back once drawn). The worker draws the newest frame it
// holds at each of its own animation frames, with the same code as the main
// thread would (traillayer.js, sparklayer.js), so the layer is about a frame
// behind the game canvas, and skips frames rather than falling further
// behind when it cannot keep up: at most three frames are on their way, a
// later one waits (only the newest) for room. One worker and one canvas: a
// second thread only competes with the main thread on a machine of two
// cores, and every canvas more is one more full-window picture for the
// compositor to lay each frame.
//
// The worker's script is put together from this file's layerWorkerMain and
// the pixel layers' functions, as text: the page stays one classic script.

// Floats per head in a frame's buffer: x, y, colour r, g, b (CSS pixels,
// drawn under the frame's shake). Per ring: x, y, radius, life, r, g, b,
// flickering white (1) or not (0). Trails come first, as TrailLayer.take()
// gives them (8 floats each, device pixels, shake included).
const LAYER_HEAD = 5;
const LAYER_RING = 8;
const LAYER_TRAIL = 8;

// The worker's own code: it runs in the worker, not in the page. Every
// frame brings a buffer of shapes (f64) and the sparks born since the frame
// before (f32), put into the worker's copy of the page's ring of sparks; a
// frame drawn has its shapes drawn, then the sparks alive over them.
function layerWorkerMain() {
  const { F } = SPARK;
  const trails = createTrailLayer();
  const sparkLayer = createSparkLayer();
  // The page's ring of sparks as far as it has been sent: the slots, and
  // the part to draw of the frame being drawn.
  const ring = { slots: 0, data: null, range: [0, 0], liveRange() { return ring.range; } };
  let canvas = null;
  let g = null;
  // The newest frame not yet drawn.
  let latest = null;
  let scheduled = false;
  let busyMs = 0;
  let drawn = 0;
  const schedule = typeof requestAnimationFrame === 'function'
    ? (f) => requestAnimationFrame(f)
    : (f) => setTimeout(f, 0);

  const styles = new Map();
  function stylesOf(r, gr, b) {
    const key = (r << 16) | (gr << 8) | b;
    let st = styles.get(key);
    if (!st) {
      const c = [r, gr, b];
      st = { glow: rgb(c, 0.25), ringFill: rgb(c, 0.18), ring: rgb(c) };
      styles.set(key, st);
    }
    return st;
  }

  function giveBack(m, done) {
    postMessage({ done, seq: m.seq, f64: m.f64, f32: m.f32, busyMs, drawn }, [m.f64, m.f32]);
  }

  function drawShapes(m) {
    const { dpr, sx, sy } = m;
    const a = new Float64Array(m.f64);
    // The trails, then the heads over them: a glow, and a white square.
    trails.load(a, m.trails);
    trails.flush(g, dpr * m.half, dpr * m.half, true);
    g.setTransform(dpr, 0, 0, dpr, sx * dpr, sy * dpr);
    let o = m.trails * LAYER_TRAIL;
    let fill = null;
    for (let i = 0; i < m.heads; i++, o += LAYER_HEAD) {
      const glow = stylesOf(a[o + 2], a[o + 3], a[o + 4]).glow;
      if (fill !== glow) g.fillStyle = fill = glow;
      circlePath(g, a[o], a[o + 1], 5);
      g.fill();
    }
    g.fillStyle = '#ffffff';
    g.beginPath();
    o = m.trails * LAYER_TRAIL;
    for (let i = 0; i < m.heads; i++, o += LAYER_HEAD) g.rect(a[o] - 1.5, a[o + 1] - 1.5, 3, 3);
    g.fill();
    // The rings: a fill under a 2 px outline, at the ring's life as opacity.
    g.lineWidth = 2;
    g.lineCap = 'round';
    for (let i = 0; i < m.rings; i++, o += LAYER_RING) {
      g.globalAlpha = a[o + 3];
      circlePath(g, a[o], a[o + 1], a[o + 2]);
      const st = stylesOf(a[o + 4], a[o + 5], a[o + 6]);
      g.fillStyle = st.ringFill;
      g.fill();
      g.strokeStyle = a[o + 7] ? '#ffffff' : st.ring;
      g.stroke();
    }
    g.globalAlpha = 1;
  }

  function draw() {
    scheduled = false;
    const m = latest;
    if (!m) return;
    latest = null;
    const t0 = performance.now();
    const { w, h } = m;
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.globalAlpha = 1;
    g.clearRect(0, 0, w, h);
    drawShapes(m);
    ring.range[0] = m.liveFirst;
    ring.range[1] = m.liveCount;
    sparkLayer.draw(g, ring, m.t, m.sx, m.sy, m.dpr);
    // Measured from outside: the canvas drawn before the clock stops.
    if (m.probe) g.getImageData(0, 0, 1, 1);
    busyMs += performance.now() - t0;
    drawn++;
    giveBack(m, true);
  }

  onmessage = (e) => {
    const m = e.data;
    if (m.canvas) {
      canvas = m.canvas;
      g = canvas.getContext('2d');
      ring.slots = m.slots;
      ring.data = new Float32Array(m.slots * F);
      for (let i = 0; i < m.slots; i++) ring.data[i * F + 4] = -1e6;
      return;
    }
    if (m.clear) {
      if (latest) giveBack(latest, false);
      latest = null;
      g.setTransform(1, 0, 0, 1, 0, 0);
      g.clearRect(0, 0, canvas.width, canvas.height);
      return;
    }
    // The sparks born since the frame before, into their slots: every frame
    // brings its own, drawn or not.
    if (m.sparks) {
      const s = new Float32Array(m.f32, 0, m.sparks * F);
      const n1 = Math.min(m.sparks, ring.slots - m.sparkAt);
      ring.data.set(s.subarray(0, n1 * F), m.sparkAt * F);
      if (m.sparks > n1) ring.data.set(s.subarray(n1 * F), 0);
    }
    if (latest) giveBack(latest, false);
    latest = m;
    if (!scheduled) {
      scheduled = true;
      schedule(draw);
    }
  };
}

// Starts the layer worker for the ring of sparks `sparks` (the page's
// Particles), with its canvas over the game canvas; null in a page opened
// as a file, where the browser has no OffscreenCanvas or workers, or where
// it cannot be made. Yields the frame's steps (begin, missiles, ring, send,
// in that order, as renderer.js calls them), clear(), settled() and the
// worker's figures. Each frame it draws is told to the light mode
// (noteLayerFrame): the time since the one before, as the page receives
// them, so that a worker that cannot keep up counts as slow frames.
function createLayerWorker(sparks) {
  // A page opened as a file asks for nothing, not even its worker's script.
  if (location.protocol === 'file:') return null;
  if (typeof Worker !== 'function' || typeof OffscreenCanvas !== 'function' ||
      typeof HTMLCanvasElement.prototype.transferControlToOffscreen !== 'function') return null;
  let worker = null;
  let box = null;
  try {
    const src = [
      `const SPARK = ${JSON.stringify(SPARK)};`,
      `const rgb = ${rgb};`,
      `const LAYER_HEAD = ${LAYER_HEAD};`,
      `const LAYER_RING = ${LAYER_RING};`,
      `const LAYER_TRAIL = ${LAYER_TRAIL};`,
      circlePath, createPixelBuffer, createTrailLayer, createSparkLayer,
      `(${layerWorkerMain})();`,
    ].join('\n');
    const url = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
    box = stageLayers(gameCanvas);
    const cv = document.createElement('canvas');
    cv.id = 'layers';
    worker = new Worker(url);
    box.append(cv);
    const off = cv.transferControlToOffscreen();
    worker.postMessage({ canvas: off, slots: sparks.slots }, [off]);
    URL.revokeObjectURL(url);
  } catch (err) {
    console.error(err);
    if (worker) worker.terminate();
    if (box) box.remove();
    return null;
  }

  const { F } = SPARK;
  // Buffers handed back, for the next frames (a few at most).
  const pool = [];
  const sparkPool = [];
  const POOL_MAX = 4;
  // Frames handed over that the worker has not yet taken in (drawn or
  // passed over), at most IN_FLIGHT; a later frame waits (the newest only,
  // in `pending`) until one is.
  const IN_FLIGHT = 3;
  let pending = null;
  let seq = 0;
  let takenSeq = 0;
  let drawnSeq = 0;
  let waiting = [];
  // When the page last heard of a frame drawn (performance.now()).
  let drawnAt = null;
  // Sparks the worker has been sent, by the ring's count of writes.
  let sentWritten = sparks.written;
  // The frame being noted.
  let buf = null;
  let len = 0;
  let heads = 0;
  let rings = 0;
  let trails = 0;
  let sx = 0;
  let sy = 0;

  function wake() {
    if (!(host.failed || (!pending && drawnSeq >= seq))) return;
    const w = waiting;
    waiting = [];
    for (const f of w) f();
  }
  function recycle(list, b) {
    if (list.length < POOL_MAX) list.push(b);
  }
  // Hands the pending frame over, with the sparks born since the last one,
  // if the worker has room for it.
  function handOver() {
    if (!pending || host.failed) return;
    if (seq - takenSeq >= IN_FLIGHT) return;
    const fr = pending;
    pending = null;
    const N = sparks.slots;
    const n = Math.min(N, sparks.written - sentWritten);
    sentWritten = sparks.written;
    const at = (((sparks.cursor - n) % N) + N) % N;
    let f32 = sparkPool.pop();
    if (!f32 || f32.byteLength < n * F * 4) f32 = new ArrayBuffer(Math.max(n * F * 4, 65536));
    if (n) {
      const dst = new Float32Array(f32, 0, n * F);
      const n1 = Math.min(n, N - at);
      dst.set(sparks.data.subarray(at * F, (at + n1) * F));
      if (n > n1) dst.set(sparks.data.subarray(0, (n - n1) * F), n1 * F);
    }
    seq++;
    worker.postMessage({
      seq, w: fr.w, h: fr.h, dpr: fr.dpr, sx: fr.sx, sy: fr.sy, half: fr.half, trails: fr.trails,
      heads: fr.heads, rings: fr.rings, f64: fr.f64, t: fr.t, liveFirst: fr.live[0], liveCount: fr.live[1],
      sparks: n, sparkAt: at, f32, probe: fr.probe,
    }, [fr.f64, f32]);
  }
  // Room for n more floats in the frame's buffer.
  function room(n) {
    if (len + n <= buf.length) return;
    const grown = new Float64Array(Math.max(2 * buf.length, len + n));
    grown.set(buf.subarray(0, len));
    buf = grown;
  }

  const host = {
    sparks,
    failed: false,
    // Time the worker spent drawing, in all (ms), and the frames it drew.
    busyMs: 0,
    drawn: 0,
    onfail: null,
    // Set by measures: each frame's canvas is drawn in full (one pixel read
    // back) within the worker's drawing time.
    probe: false,
    begin(shakeX, shakeY) {
      const b = pool.pop();
      buf = b ? new Float64Array(b) : new Float64Array(16384);
      len = 0;
      heads = 0;
      rings = 0;
      trails = 0;
      sx = shakeX;
      sy = shakeY;
    },
    // The frame's trails (TrailLayer.take()) and heads (renderer.js).
    missiles(list, hs) {
      trails = list.length / LAYER_TRAIL;
      room(list.length + hs.n * LAYER_HEAD);
      buf.set(list, len);
      len += list.length;
      for (let i = 0; i < hs.n; i++) {
        const c = hs.color[i];
        buf[len++] = hs.x[i];
        buf[len++] = hs.y[i];
        buf[len++] = c[0];
        buf[len++] = c[1];
        buf[len++] = c[2];
      }
      heads = hs.n;
    },
    ring(r, white) {
      room(LAYER_RING);
      buf[len++] = r.x;
      buf[len++] = r.y;
      buf[len++] = r.r;
      buf[len++] = r.life;
      buf[len++] = r.color[0];
      buf[len++] = r.color[1];
      buf[len++] = r.color[2];
      buf[len++] = white ? 1 : 0;
      rings++;
    },
    // Hands the frame over: drawn at time t (seconds) on a canvas of w x h
    // device pixels at pixel ratio dpr, trails half hw wide (CSS pixels).
    send(t, dpr, w, h, hw) {
      if (host.failed || !buf) return;
      if (pending) recycle(pool, pending.f64);
      pending = {
        t, dpr, w, h, half: hw, sx, sy, trails, heads, rings, f64: buf.buffer,
        live: sparks.liveRange(t), probe: host.probe,
      };
      buf = null;
      handOver();
    },
    // Clears the worker's canvas (when another renderer takes over).
    clear() {
      if (host.failed) return;
      if (pending) recycle(pool, pending.f64);
      pending = null;
      drawnAt = null;
      worker.postMessage({ clear: true });
      wake();
    },
    // Resolves once the worker has drawn the last frame handed over.
    settled() {
      return new Promise((resolve) => {
        waiting.push(resolve);
        wake();
      });
    },
  };

  worker.onmessage = (e) => {
    const d = e.data;
    recycle(pool, d.f64);
    recycle(sparkPool, d.f32);
    host.busyMs = d.busyMs;
    host.drawn = d.drawn;
    if (d.seq > takenSeq) takenSeq = d.seq;
    if (d.done && d.seq > drawnSeq) {
      drawnSeq = d.seq;
      const now = performance.now();
      if (drawnAt !== null) noteLayerFrame(now - drawnAt);
      drawnAt = now;
    }
    handOver();
    wake();
  };
  worker.onerror = (e) => {
    console.error('layer worker:', e.message);
    host.failed = true;
    worker.terminate();
    box.remove();
    wake();
    if (host.onfail) host.onfail();
  };
  return host;
}
