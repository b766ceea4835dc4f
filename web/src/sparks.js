// Sparks: the one model of the impacts' sparks, whoever draws them. A burst
// writes each spark once, at birth, into a ring of slots; where a spark is,
// its colour, size and opacity at any later time follow from its slot alone
// (the motion under drag and gravity has a closed form). The WebGL vertex
// and fragment shaders (particles.vert, particles.frag) and the spark layer
// (sparklayer.js) compute them from the table SPARK below: the shaders get
// its figures written in as constants when they are compiled.

const SPARK = {
  // Floats a slot: origin x, y; velocity x, y; birth time; life; colour r,
  // g, b (0 to 1); size (the point's side in CSS pixels).
  F: 10,
  // Motion: velocity lost at DRAG per second, gravity GRAVITY px/s².
  DRAG: 2.2,
  GRAVITY: 520,
  // Birth: a speed of power × (SPEED_MIN + random^SPEED_EXP) in any
  // direction, lifted by LIFT × power; a life of LIFE_MIN to LIFE_MAX
  // seconds; one in HOT_CHANCE hot (HOT_COLOR) rather than the impact's
  // colour; one in BIG_CHANCE a large glow (BIG_SIZE, else SIZE), slower
  // by BIG_SLOW and living BIG_LIFE as long.
  SPEED_MIN: 0.25,
  SPEED_EXP: 0.6,
  LIFT: 0.55,
  LIFE_MIN: 0.6,
  LIFE_MAX: 1.7,
  HOT_CHANCE: 0.3,
  HOT_COLOR: [1, 0.6, 0.2],
  BIG_CHANCE: 0.06,
  SIZE: [3, 8],
  BIG_SIZE: [16, 30],
  BIG_SLOW: 0.25,
  BIG_LIFE: 0.5,
  // Looks: born white-hot (WHITE), turning to the slot's colour over the
  // first COLOR_AFTER of the life; shrinking by SHRINK over the life; the
  // round point fading out from its centre over RIM of its side, its core
  // (within CORE) lit up to GLOW + 1, its opacity GAIN × (1 - age²).
  WHITE: [1, 0.97, 0.85],
  COLOR_AFTER: 0.35,
  SHRINK: 0.6,
  RIM: 0.45,
  CORE: 0.22,
  GLOW: 0.8,
  GAIN: 1.3,
};

// The sparks' shaders (particles.vert and particles.frag, which the build
// puts into the page as PARTICLES_VERT and PARTICLES_FRAG) with the table's
// figures as constants in place of the line "// SPARK constants" (GLSL
// float literals: 520 is written 520.0).
const { sparkVertexShader, sparkFragmentShader } = (() => {
  function withConstants(src, names) {
    const num = (v) => (Number.isInteger(v) ? v.toFixed(1) : String(v));
    const lines = names.map((k) => {
      const v = SPARK[k];
      return Array.isArray(v)
        ? `const vec${v.length} ${k} = vec${v.length}(${v.map(num).join(', ')});`
        : `const float ${k} = ${num(v)};`;
    });
    return src.replace('// SPARK constants\n', lines.join('\n') + '\n');
  }
  return {
    sparkVertexShader: () => withConstants(PARTICLES_VERT, ['DRAG', 'GRAVITY', 'WHITE', 'COLOR_AFTER', 'SHRINK']),
    sparkFragmentShader: () => withConstants(PARTICLES_FRAG, ['RIM', 'CORE', 'GLOW', 'GAIN']),
  };
})();

// A ring of `slots` sparks. A burst takes at most perBurst of the sparks it
// is asked for and writes them over the oldest slots. Times are seconds:
// the page's frame time, or, for a ring that keeps its own clock, the time
// update(dt) has reached (a burst without a time is stamped with it).
// Yields { slots, data, cursor, written, count, clock, burst, liveRange,
// takeDirty }.
function createSparks(slots, perBurst = Infinity) {
  const N = slots;
  const { F, LIFE_MAX } = SPARK;
  const data = new Float32Array(N * F);
  for (let i = 0; i < N; i++) data[i * F + 4] = -1e6;
  let cursorSlot = 0;
  // The slots written since the last take(), for an upload.
  let dirtyFirst = N;
  let dirtyEnd = 0;

  // Bursts whose slots are still in the ring, oldest first, as spans
  // (first slot, end slot, birth time) with slots counted since creation
  // (`written` so far, never wrapped); consecutive bursts of one time share
  // a span. Spans whose slots have all been overwritten are dropped, so at
  // most N are held (plus up to 1,024 dropped ones awaiting compaction).
  let written = 0;
  let spans = [];
  let spanHead = 0;

  // The part of the ring to draw at time t: from the oldest span that may be
  // alive at t up to the cursor, as [first slot, count]; birth times need
  // not grow, so later spans are all drawn. The shader sees birth and frame
  // times in single precision (a relative error of 2^-24 each), hence the
  // slack.
  function liveRange(t) {
    const slack = 0.01 + Math.abs(t) * 2 ** -20;
    const lo = written - N;
    let from = written;
    for (let i = spanHead; i < spans.length; i++) {
      const sp = spans[i];
      if (sp.end > lo && t >= sp.t - slack && t <= sp.t + LIFE_MAX + slack) {
        from = Math.max(sp.from, lo);
        break;
      }
    }
    return [from % N, written - from];
  }

  const ring = {
    slots: N,
    // The slots as written at birth; read only.
    data,
    liveRange,
    clock: 0,
    get cursor() { return cursorSlot; },
    // Sparks written since the ring was made (slots reused included).
    get written() { return written; },
    // The sparks alive at the ring's clock.
    get count() {
      const t = Math.fround(ring.clock);
      const [first, n] = liveRange(ring.clock);
      let alive = 0;
      for (let k = 0; k < n; k++) {
        const o = ((first + k) % N) * F;
        const age = t - data[o + 4];
        if (age >= 0 && age <= data[o + 5]) alive++;
      }
      return alive;
    },
    // The slots written since the last call, as [first, end) (empty when
    // first >= end), forgotten.
    takeDirty() {
      const span = [dirtyFirst, dirtyEnd];
      dirtyFirst = N;
      dirtyEnd = 0;
      return span;
    },
    // count sparks at (x, y) in colour c ([r, g, b], 0 to 255), their speed
    // scaled by power, born at time t.
    burst(x, y, color, count, power, t = ring.clock) {
      count = Math.min(count, perBurst);
      if (!(count > 0)) return;
      ring.clock = t;
      const S = SPARK;
      for (let n = 0; n < count; n++) {
        const i = cursorSlot;
        cursorSlot = (cursorSlot + 1) % N;
        const ang = Math.random() * Math.PI * 2;
        const speed = power * (S.SPEED_MIN + Math.pow(Math.random(), S.SPEED_EXP));
        let vx = Math.cos(ang) * speed;
        let vy = Math.sin(ang) * speed - S.LIFT * power;
        let life = rand(S.LIFE_MIN, S.LIFE_MAX);
        const hot = Math.random() < S.HOT_CHANCE;
        const size = Math.random() < S.BIG_CHANCE ? rand(S.BIG_SIZE[0], S.BIG_SIZE[1]) : rand(S.SIZE[0], S.SIZE[1]);
        if (size > S.SIZE[1]) {
          vx *= S.BIG_SLOW;
          vy *= S.BIG_SLOW;
          life *= S.BIG_LIFE;
        }
        const o = i * F;
        data[o] = x;
        data[o + 1] = y;
        data[o + 2] = vx;
        data[o + 3] = vy;
        data[o + 4] = t;
        data[o + 5] = life;
        data[o + 6] = hot ? S.HOT_COLOR[0] : color[0] / 255;
        data[o + 7] = hot ? S.HOT_COLOR[1] : color[1] / 255;
        data[o + 8] = hot ? S.HOT_COLOR[2] : color[2] / 255;
        data[o + 9] = size;
        if (i < dirtyFirst) dirtyFirst = i;
        if (i + 1 > dirtyEnd) dirtyEnd = i + 1;
        written++;
      }
      const lastSpan = spans.length > spanHead ? spans[spans.length - 1] : null;
      if (lastSpan && lastSpan.t === t) lastSpan.end = written;
      else spans.push({ from: written - count, end: written, t });
      while (spans[spanHead].end <= written - N) spanHead++;
      if (spanHead > 1024) {
        spans = spans.slice(spanHead);
        spanHead = 0;
      }
    },
  };
  return ring;
}

// Sparks for a page without WebGL: fewer (40 a burst, 3,000 at most), on
// their own clock, which update() moves by the frame's step before drawing
// them with the spark layer.
function createCpuParticles() {
  const ring = createSparks(3000, 40);
  // Advances the clock by dt seconds and draws the sparks then alive onto
  // the 2D context g, shaken by (sx, sy), at device pixel ratio dpr.
  ring.update = (dt, g, sx = 0, sy = 0, dpr = 1) => {
    ring.clock += dt;
    SparkLayer.draw(g, ring, ring.clock, sx, sy, dpr);
  };
  return ring;
}
