// Spark layer: the sparks (sparks.js) drawn by the page itself onto a 2D
// canvas, for the renderers without a graphics processor. A software
// rasteriser spends about half a microsecond on every point, and the
// renderer waits for it each frame before it can show the canvas; here the
// slots are computed and rasterised in script, with the model's motion,
// colour and point shape (the table SPARK, which the shaders read too) and
// the shaders' additive blending, into a pixel buffer that is laid over the
// canvas the way the compositor lays a WebGL canvas over it (colour and
// opacity apart, the opacity applied as the layer is laid on).
function createSparkLayer() {
  const { F, DRAG: K, GRAVITY: G, COLOR_AFTER, SHRINK, RIM, CORE, GLOW, GAIN } = SPARK;
  const [W0, W1, W2] = SPARK.WHITE;
  // The point's shape by squared distance from its centre (0 to 1/4, in
  // units of its side): opacity falling off towards the rim and the light
  // of the hot core.
  const STEPS = 4096;
  const shapeA = new Float32Array(STEPS);
  const shapeLit = new Float32Array(STEPS);
  // From this step out (outside the core) the light is the same, GLOW.
  let coreEnd = STEPS;
  for (let i = 0; i < STEPS; i++) {
    const d = Math.sqrt(((i + 0.5) / STEPS) * 0.25);
    const sm = Math.min(1, (0.5 - d) / RIM);
    shapeA[i] = sm * sm * (3 - 2 * sm);
    const q = Math.max(0, (CORE - d) / CORE);
    shapeLit[i] = GLOW + q * q * (3 - 2 * q);
    if (q === 0 && coreEnd === STEPS) coreEnd = i;
  }
  const rimLit = shapeLit[STEPS - 1];
  const pb = createPixelBuffer();
  // The buffer's words and size as last fitted.
  let words = null;
  let cw = 0;
  let ch = 0;

  function fit(w, h) {
    pb.fit(w, h);
    words = pb.words;
    cw = pb.width;
    ch = pb.height;
  }

  return {
    // Draws the sparks of ring p alive at time t (seconds), shaken by
    // (sx, sy), onto the 2D context g whose canvas has device pixel ratio
    // dpr; leaves g's transform and opacity as it found them. bare: g's
    // canvas is wholly transparent (just cleared).
    draw(g, p, t, sx, sy, dpr, bare = false) {
      const [first, count] = p.liveRange(t);
      if (count <= 0) return;
      fit(g.canvas.width, g.canvas.height);
      // Birth times are held in single precision, and the shader sees the
      // frame time so too: a spark born this frame is then exactly 0 old.
      const now = Math.fround(t);
      const data = p.data;
      const N = p.slots;
      const buf = words;
      const stride = cw;
      let top = ch;
      let bottom = -1;
      let left = cw;
      let right = -1;
      for (let n = 0; n < count; n++) {
        const o = ((first + n) % N) * F;
        const life = data[o + 5];
        const age = now - data[o + 4];
        if (age < 0 || age > life) continue;
        const e = (1 - Math.exp(-K * age)) / K;
        const fall = (G * (age - e)) / K;
        const x = (data[o] + data[o + 2] * e + sx) * dpr;
        const y = (data[o + 1] + data[o + 3] * e + fall + sy) * dpr;
        const f = age / life;
        const va = 1 - f * f;
        let s = f / COLOR_AFTER;
        if (s > 1) s = 1;
        const mix = s * s * (3 - 2 * s);
        const r = W0 + (data[o + 6] - W0) * mix;
        const gr = W1 + (data[o + 7] - W1) * mix;
        const b = W2 + (data[o + 8] - W2) * mix;
        // The point: a square of this side centred on (x, y), at least one
        // pixel; a pixel belongs to it when its centre is inside.
        let size = data[o + 9] * dpr * (1 - SHRINK * f);
        if (size < 1) size = 1;
        const half = size / 2;
        const x0 = Math.max(0, Math.ceil(x - half - 0.5));
        const x1 = Math.min(cw - 1, Math.ceil(x + half - 0.5) - 1);
        const y0 = Math.max(0, Math.ceil(y - half - 0.5));
        const y1 = Math.min(ch - 1, Math.ceil(y + half - 0.5) - 1);
        if (x0 > x1 || y0 > y1) continue;
        if (y0 < top) top = y0;
        if (y1 > bottom) bottom = y1;
        if (x0 < left) left = x0;
        if (x1 > right) right = x1;
        const inv = 1 / size;
        const aMax = GAIN * va;
        // The colour outside the core, where most of the point is.
        const rRim = r * rimLit >= 1 ? 1 : r * rimLit;
        const gRim = gr * rimLit >= 1 ? 1 : gr * rimLit;
        const bRim = b * rimLit >= 1 ? 1 : b * rimLit;
        for (let yy = y0; yy <= y1; yy++) {
          const v = (yy + 0.5 - y) * inv;
          const v2 = v * v;
          if (v2 >= 0.25) continue;
          // The columns of this row inside the round point.
          const span = Math.sqrt(0.25 - v2) * size;
          const xa = Math.max(x0, Math.ceil(x - span - 0.5));
          const xb = Math.min(x1, Math.ceil(x + span - 0.5) - 1);
          let j = yy * stride + xa;
          let u = (xa + 0.5 - x) * inv;
          for (let xx = xa; xx <= xb; xx++, j++, u += inv) {
            const d2 = u * u + v2;
            if (d2 >= 0.25) continue;
            const at = (d2 * 4 * STEPS) | 0;
            let a = shapeA[at] * aMax;
            if (a > 1) a = 1;
            // Added: colour times opacity, and opacity squared, each channel
            // held at its top as the buffer would hold it.
            const w = 255 * a;
            if (w < 0.5) continue; // adds nothing a byte can hold
            let lr = rRim;
            let lg = gRim;
            let lb = bRim;
            if (at < coreEnd) {
              const lit = shapeLit[at];
              lr = r * lit >= 1 ? 1 : r * lit;
              lg = gr * lit >= 1 ? 1 : gr * lit;
              lb = b * lit >= 1 ? 1 : b * lit;
            }
            const word = buf[j];
            let cr = (word & 255) + (lr * w + 0.5) | 0;
            let cg = ((word >>> 8) & 255) + (lg * w + 0.5) | 0;
            let cb = ((word >>> 16) & 255) + (lb * w + 0.5) | 0;
            let ca = (word >>> 24) + (a * w + 0.5) | 0;
            if (cr > 255) cr = 255;
            if (cg > 255) cg = 255;
            if (cb > 255) cb = 255;
            if (ca > 255) ca = 255;
            buf[j] = cr | (cg << 8) | (cb << 16) | (ca << 24);
          }
        }
      }
      if (bottom < top) return;
      const w = right - left + 1;
      const h = bottom - top + 1;
      pb.lay(g, left, top, w, h, bare);
    },
  };
}
const SparkLayer = createSparkLayer();
