// Renderer: what draws the missiles' trails and heads, the impact rings, the
// hot spots on the server's lid and the sparks. One of three, chosen as the
// page starts from what its WebGL can do:
//   graphics-processor WebGL (createGpuRenderer): all of them in WebGL on the
//     fx canvas, over the game canvas (trails.js, particles.js);
//   software WebGL, pixel layers (createLayerRenderer): a software WebGL
//     costs more than the page takes to draw these itself (bench/frames.sh),
//     so the game canvas has them: trails and sparks rasterised by the page
//     (traillayer.js, sparklayer.js), heads, rings and hot spots as paths;
//     In a served page whose browser can, a worker draws them instead,
//     on a canvas of its own over the game canvas (createWorkerRenderer,
//     layers.js; not with ?worker=0);
//   no WebGL (createCanvasRenderer): as the pixel layers, with fewer sparks
//     on their own clock (createCpuParticles).
// Each has the same members, which frame() calls in this order:
//   begin(sx, sy)                 a frame shaken by (sx, sy) starts
//   hotSpots(spots, y)            the server's hot spots on its lid at y
//   trail(x0, y0, hx, hy, len, color, fade), head(x, y, color)
//                                 per missile, newest first
//   endMissiles()                 after the last trail and head
//   ring(r, white)                per ring
//   burst(x, y, color, count, power, now)   sparks of an impact
//   sparks(now, sx, sy, dt)       last: the sparks (and on the GPU all that
//                                 was handed over)
// and resize(w, h, dpr) after each layout.

// The systems the renderers draw with, set up as the script runs: the
// sparks' WebGL drawing or their ring (Particles), the trail code on a
// graphics processor (Trails), the sparks without WebGL (CpuParticles). A
// shader that does not compile must not take the page down with it: the
// page then draws as without WebGL and the compiler's log goes to the
// console.
let Particles = null;
let Trails = null;
try {
  const webgl = probeWebGL();
  if (webgl && webgl.hardware) {
    Particles = createParticles(fxCanvas, true);
    if (Particles) Trails = createTrails(Particles.gl);
  } else if (webgl) {
    Particles = createDeferredParticles(fxCanvas);
  }
} catch (err) {
  console.error(err);
}
let CpuParticles = Particles ? null : createCpuParticles();
// The layer worker for the sparks of software WebGL (layers.js), or null.
const LayerWorker = Particles && !Trails && CONFIG.WORKER ? createLayerWorker(Particles) : null;

const { createGpuRenderer, createLayerRenderer, createWorkerRenderer, createCanvasRenderer } = (() => {
  // Half the trail's width: it also runs this far past the head, as the
  // rounded end of a stroked line would.
  const TRAIL_HALF = 0.8;

  function createGpuRenderer(particles, trails) {
    return {
      resize(w, h, dpr) {
        particles.resize(w, h, dpr);
        trails.resize(w, h, dpr);
      },
      begin() {},
      hotSpots(spots, y) {
        for (let i = spots.length - 1; i >= 0; i--) {
          const hs = spots[i];
          trails.hotSpot(hs.x, y, hotSpotRadius(hs.life), hs.life, hs.color);
        }
      },
      trail(x0, y0, hx, hy, len, color, fade) {
        trails.trail(x0, y0, hx, hy, len, TRAIL_HALF, color, fade);
      },
      head(x, y, color) {
        trails.head(x, y, color);
      },
      endMissiles() {},
      ring(r, white) {
        trails.ring(r.x, r.y, r.r, r.life, r.color, white);
      },
      burst(x, y, color, count, power, now) {
        particles.burst(x, y, color, count, power, now);
      },
      sparks(now, sx, sy) {
        particles.draw(now, sx, sy, trails);
      },
    };
  }

  // The heads of one frame on the game canvas: kept from frame to frame and
  // grown as needed, so a frame allocates nothing for them.
  const heads = {
    n: 0, x: new Float64Array(512), y: new Float64Array(512), color: [],
    add(x, y, c) {
      if (this.n === this.x.length) {
        const nx = new Float64Array(2 * this.n);
        const ny = new Float64Array(2 * this.n);
        nx.set(this.x);
        ny.set(this.y);
        this.x = nx;
        this.y = ny;
      }
      this.x[this.n] = x;
      this.y[this.n] = y;
      this.color[this.n] = c;
      this.n++;
    },
  };

  // Sparks drawn by the spark layer from the ring `sparks` (Particles).
  function createLayerRenderer(sparks) {
    const g = gameCtx;
    // The frame's shake and pixel ratio, for the trails in device pixels.
    let shx = 0;
    let shy = 0;
    let dpr = 1;
    return {
      resize(w, h, ratio) {
        if (sparks.resize) sparks.resize(w, h, ratio);
      },
      begin(sx, sy) {
        shx = sx;
        shy = sy;
        dpr = stage.dpr;
        heads.n = 0;
      },
      // The colour's hot spot picture scaled to each spot's radius.
      hotSpots(spots, y) {
        for (let i = spots.length - 1; i >= 0; i--) {
          const hs = spots[i];
          const R = hotSpotRadius(hs.life);
          g.globalAlpha = hs.life;
          g.drawImage(hotSpotSprite(hs.color), hs.x - R, y - R, 2 * R, 2 * R);
        }
        g.globalAlpha = 1;
      },
      // The trail layer draws them all at once, in device pixels, after the
      // last missile, from transparent at the start to 0.9 x fade at the head.
      trail(x0, y0, hx, hy, len, color, fade) {
        TrailLayer.add(dpr * (x0 + shx), dpr * (y0 + shy), dpr * (hx + shx), dpr * (hy + shy), color, 0.9 * fade);
      },
      head(x, y, color) {
        heads.add(x, y, color);
      },
      // The trails, then the heads over them: a glow, and a white square.
      endMissiles() {
        TrailLayer.flush(g, dpr * TRAIL_HALF, dpr * TRAIL_HALF);
        let fill = null;
        for (let i = 0; i < heads.n; i++) {
          const glow = stylesOf(heads.color[i]).glow;
          if (fill !== glow) g.fillStyle = fill = glow;
          circlePath(g, heads.x[i], heads.y[i], 5);
          g.fill();
        }
        g.fillStyle = '#ffffff';
        g.beginPath();
        for (let i = 0; i < heads.n; i++) g.rect(heads.x[i] - 1.5, heads.y[i] - 1.5, 3, 3);
        g.fill();
      },
      // A fill under a 2 px outline, at the ring's life as opacity.
      ring(r, white) {
        g.globalAlpha = r.life;
        circlePath(g, r.x, r.y, r.r);
        const st = stylesOf(r.color);
        g.fillStyle = st.ringFill;
        g.fill();
        g.strokeStyle = white ? '#ffffff' : st.ring;
        g.stroke();
      },
      burst(x, y, color, count, power, now) {
        sparks.burst(x, y, color, count, power, now);
      },
      sparks(now, sx, sy) {
        SparkLayer.draw(g, sparks, now, sx, sy, stage.dpr);
      },
    };
  }

  // As the pixel layers, with the trails, heads, rings and sparks drawn by
  // the layer worker `layers` (layers.js): a frame notes them as the pixel
  // layers do and hands them over after the last.
  function createWorkerRenderer(sparks, layers) {
    const base = createLayerRenderer(sparks);
    return {
      ...base,
      begin(sx, sy) {
        base.begin(sx, sy);
        layers.begin(sx, sy);
      },
      endMissiles() {
        layers.missiles(TrailLayer.take(), heads);
      },
      ring(r, white) {
        layers.ring(r, white);
      },
      sparks(now) {
        layers.send(now, stage.dpr, gameCanvas.width, gameCanvas.height, TRAIL_HALF);
      },
    };
  }

  // As the pixel layers, with the sparks of `cpu` (CpuParticles) on their
  // own clock, moved by the frame's step.
  function createCanvasRenderer(cpu) {
    return {
      ...createLayerRenderer(cpu),
      burst(x, y, color, count, power) {
        cpu.burst(x, y, color, count, power);
      },
      sparks(now, sx, sy, dt) {
        cpu.update(dt, gameCtx, sx, sy, stage.dpr);
      },
    };
  }
  return { createGpuRenderer, createLayerRenderer, createWorkerRenderer, createCanvasRenderer };
})();

// The renderer for the systems in Particles and Trails, made when they
// change: layout() asks for it, so that code that swaps them (the browser
// tests, the frame benchmark) has the next frames drawn by them.
let renderer = null;
const pickRenderer = (() => {
  let madeFor = null;
  return function pickRenderer() {
    const layers = LayerWorker && !LayerWorker.failed && !Trails && Particles === LayerWorker.sparks;
    if (madeFor && madeFor[0] === Particles && madeFor[1] === Trails && madeFor[2] === layers) return renderer;
    // The worker's last picture goes when another renderer takes over.
    if (madeFor && madeFor[2] && !layers) LayerWorker.clear();
    madeFor = [Particles, Trails, layers];
    if (Particles && Trails) {
      renderer = createGpuRenderer(Particles, Trails);
    } else if (layers) {
      renderer = createWorkerRenderer(Particles, LayerWorker);
    } else if (Particles) {
      renderer = createLayerRenderer(Particles);
    } else {
      if (!CpuParticles) CpuParticles = createCpuParticles();
      renderer = createCanvasRenderer(CpuParticles);
    }
    return renderer;
  };
})();
pickRenderer();
if (LayerWorker) LayerWorker.onfail = pickRenderer;

// Resolves once what the frames so far asked of the layer worker is drawn
// (at once without it): for pictures and measures taken from outside.
function layersSettled() {
  return LayerWorker && !LayerWorker.failed ? LayerWorker.settled() : Promise.resolve();
}
