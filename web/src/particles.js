// Particles: the sparks of impacts, on the GPU or on the main canvas.

// Compiles and links a vertex and a fragment shader into a program; null
// when they do not link. A shader that does not compile raises an error
// carrying the compiler's log, naming what it draws ("el shader de WHAT no
// compila: LOG").
function linkShaderProgram(gl, vsSrc, fsSrc, what) {
  const compile = (type, src) => {
    const sh = gl.createShader(type);
    gl.shaderSource(sh, src);
    gl.compileShader(sh);
    if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) {
      const log = gl.getShaderInfoLog(sh) || '';
      gl.deleteShader(sh);
      throw new Error('el shader de ' + what + ' no compila: ' + log);
    }
    return sh;
  };
  const p = gl.createProgram();
  gl.attachShader(p, compile(gl.VERTEX_SHADER, vsSrc));
  gl.attachShader(p, compile(gl.FRAGMENT_SHADER, fsSrc));
  gl.linkProgram(p);
  return gl.getProgramParameter(p, gl.LINK_STATUS) ? p : null;
}

// Sparks on the GPU: a ring of 40,000 slots written once at birth; the motion
// under drag and gravity, the fading and the colour change are computed in the
// vertex shader, so each frame uploads only the slots written since the last.
// A frame draws the part of the ring written since the oldest burst that can
// still be alive (one draw call, two when that part wraps): on a software
// rasteriser every vertex costs even when it is dead, and outside that part
// every slot is dead anyway.
// With `shapes`, the canvas also holds the shapes of the trail code (trails,
// heads, rings, hot spots): the sparks are then drawn into a layer of their
// own (a texture), which draw() lays over those shapes.
// Yields null without WebGL or when a program does not link; a shader that
// does not compile raises an error carrying the compiler's log.
function createParticles(canvas, shapes = false) {
  const gl = canvas.getContext('webgl', { alpha: true, premultipliedAlpha: shapes, antialias: false });
  if (!gl) return null;
  const N = 40000;
  const F = 10;
  // A spark lives from LIFE_MIN to LIFE_MAX seconds (large glows half that).
  const LIFE_MIN = 0.6;
  const LIFE_MAX = 1.7;

  // The shaders are particles.vert and particles.frag, which the build puts
  // into the page as the strings PARTICLES_VERT and PARTICLES_FRAG.
  const link = (vsSrc, fsSrc) => linkShaderProgram(gl, vsSrc, fsSrc, 'partículas');
  const prog = link(PARTICLES_VERT, PARTICLES_FRAG);
  if (!prog) return null;
  // With shapes: the sparks' layer, and what lays it over the canvas (one
  // quad over the whole of it).
  let compose = null;
  let corners = null;
  let composeCorner = -1;
  let uSize = null;
  let layer = null;
  let layerFb = null;
  if (shapes) {
    compose = link(COMPOSE_VERT, COMPOSE_FRAG);
    if (!compose) return null;
    corners = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, corners);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW);
    composeCorner = gl.getAttribLocation(compose, 'a_corner');
    gl.useProgram(compose);
    gl.uniform1i(gl.getUniformLocation(compose, 'u_layer'), 0);
    uSize = gl.getUniformLocation(compose, 'u_size');
    layer = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, layer);
    for (const [k, v] of [[gl.TEXTURE_MIN_FILTER, gl.NEAREST], [gl.TEXTURE_MAG_FILTER, gl.NEAREST],
      [gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE], [gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE]]) {
      gl.texParameteri(gl.TEXTURE_2D, k, v);
    }
    layerFb = gl.createFramebuffer();
  }
  gl.useProgram(prog);

  const data = new Float32Array(N * F);
  for (let i = 0; i < N; i++) data[i * F + 4] = -1e6;
  const buf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buf);
  gl.bufferData(gl.ARRAY_BUFFER, data, gl.DYNAMIC_DRAW);
  const attrs = [['a_o', 2, 0], ['a_v', 2, 2], ['a_t0', 1, 4], ['a_life', 1, 5], ['a_c', 3, 6], ['a_s', 1, 9]]
    .map(([name, size, off]) => [gl.getAttribLocation(prog, name), size, off]).filter(([loc]) => loc >= 0);
  const uT = gl.getUniformLocation(prog, 'u_t');
  const uRes = gl.getUniformLocation(prog, 'u_res');
  const uDpr = gl.getUniformLocation(prog, 'u_dpr');
  const uShake = gl.getUniformLocation(prog, 'u_shake');
  gl.enable(gl.BLEND);
  gl.clearColor(0, 0, 0, 0);
  // The trail code draws with its own program, buffer and attributes in
  // this context; each draw sets up what it uses.
  const attribs = useContext(gl);

  let cursorSlot = 0;
  let dirtyFirst = N;
  let dirtyEnd = 0;

  // Bursts whose slots are still in the ring, oldest first, as spans
  // (first slot, end slot, birth time) with slots counted since creation
  // (`written` so far, never wrapped); consecutive bursts of one frame share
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

  return {
    slots: N,
    gl,
    shapes,
    // The slots as written at birth (10 floats each: origin, velocity,
    // birth time, life, colour, size), for drawing them elsewhere; read only.
    data,
    liveRange,
    get cursor() { return cursorSlot; },
    burst(x, y, color, count, power, t) {
      if (!(count > 0)) return;
      for (let n = 0; n < count; n++) {
        const i = cursorSlot;
        cursorSlot = (cursorSlot + 1) % N;
        const ang = Math.random() * Math.PI * 2;
        const speed = power * (0.25 + Math.pow(Math.random(), 0.6));
        let vx = Math.cos(ang) * speed;
        let vy = Math.sin(ang) * speed - 0.55 * power;
        let life = rand(LIFE_MIN, LIFE_MAX);
        const hot = Math.random() < 0.3;
        const size = Math.random() < 0.06 ? rand(16, 30) : rand(3, 8);
        if (size > 12) {
          vx *= 0.25;
          vy *= 0.25;
          life *= 0.5;
        }
        const o = i * F;
        data[o] = x;
        data[o + 1] = y;
        data[o + 2] = vx;
        data[o + 3] = vy;
        data[o + 4] = t;
        data[o + 5] = life;
        data[o + 6] = hot ? 1 : color[0] / 255;
        data[o + 7] = hot ? 0.6 : color[1] / 255;
        data[o + 8] = hot ? 0.2 : color[2] / 255;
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
    resize(w, h, dpr) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
      gl.viewport(0, 0, canvas.width, canvas.height);
      gl.useProgram(prog);
      gl.uniform2f(uRes, w, h);
      gl.uniform1f(uDpr, dpr);
      if (!shapes) return;
      gl.useProgram(compose);
      gl.uniform2f(uSize, canvas.width, canvas.height);
      gl.bindTexture(gl.TEXTURE_2D, layer);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, canvas.width, canvas.height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      gl.bindFramebuffer(gl.FRAMEBUFFER, layerFb);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, layer, 0);
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    },
    // Draws the frame at time t shaken by (sx, sy): with shapes, those the
    // trail code was handed since the last draw, and the sparks over them.
    draw(t, sx, sy) {
      if (shapes) gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.clear(gl.COLOR_BUFFER_BIT);
      if (shapes && Trails) Trails.flush(sx, sy);
      gl.useProgram(prog);
      gl.bindBuffer(gl.ARRAY_BUFFER, buf);
      attribs.attributes(attrs, F);
      if (dirtyFirst < dirtyEnd) {
        gl.bufferSubData(gl.ARRAY_BUFFER, dirtyFirst * F * 4, data.subarray(dirtyFirst * F, dirtyEnd * F));
        dirtyFirst = N;
        dirtyEnd = 0;
      }
      gl.uniform1f(uT, t);
      gl.uniform2f(uShake, sx, sy);
      const [first, count] = liveRange(t);
      if (count <= 0) return;
      // The sparks add up, colour and opacity apart: with shapes in a layer
      // of their own, else straight in the canvas.
      if (shapes) {
        gl.bindFramebuffer(gl.FRAMEBUFFER, layerFb);
        gl.clear(gl.COLOR_BUFFER_BIT);
      }
      gl.blendFunc(gl.SRC_ALPHA, gl.ONE);
      if (first + count <= N) {
        gl.drawArrays(gl.POINTS, first, count);
      } else {
        gl.drawArrays(gl.POINTS, first, N - first);
        gl.drawArrays(gl.POINTS, 0, count - (N - first));
      }
      if (!shapes) return;
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.useProgram(compose);
      gl.bindBuffer(gl.ARRAY_BUFFER, corners);
      attribs.attributes([[composeCorner, 2, 0]], 2);
      gl.bindTexture(gl.TEXTURE_2D, layer);
      gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
      gl.drawArrays(gl.TRIANGLES, 0, 6);
    },
  };
}

// The attribute arrays enabled in each WebGL context, kept so that a draw
// with another program turns on what it reads and off what it does not.
const enabledAttributes = new WeakMap();
function useContext(gl) {
  if (!enabledAttributes.has(gl)) enabledAttributes.set(gl, new Set());
  const on = enabledAttributes.get(gl);
  return {
    // Points the attributes [location, size, offset] (in floats) at the
    // bound buffer with a stride of `stride` floats; turns off the others.
    attributes(list, stride) {
      for (const loc of on) {
        if (!list.some(([l]) => l === loc)) {
          gl.disableVertexAttribArray(loc);
          on.delete(loc);
        }
      }
      for (const [loc, size, off] of list) {
        if (!on.has(loc)) {
          gl.enableVertexAttribArray(loc);
          on.add(loc);
        }
        gl.vertexAttribPointer(loc, size, gl.FLOAT, false, stride * 4, off * 4);
      }
    },
  };
}

// Sparks on the main canvas when WebGL is missing: fewer, simpler, bounded.
function createCpuParticles() {
  let list = [];
  return {
    get count() { return list.length; },
    burst(x, y, color, count, power) {
      const n = Math.min(count, 40);
      for (let i = 0; i < n; i++) {
        const ang = Math.random() * Math.PI * 2;
        const speed = power * (0.25 + Math.random());
        list.push({
          x, y,
          vx: Math.cos(ang) * speed, vy: Math.sin(ang) * speed - 0.55 * power,
          life: rand(0.6, 1.4), age: 0, color,
        });
      }
      if (list.length > 3000) list = list.slice(list.length - 3000);
    },
    update(dt, ctx) {
      ctx.globalCompositeOperation = 'lighter';
      const drag = 1 - 2.2 * dt;
      let alive = 0;
      for (let i = list.length - 1; i >= 0; i--) {
        const p = list[i];
        p.age += dt;
        if (p.age > p.life) {
          list[i] = null;
          continue;
        }
        alive++;
        p.vx *= drag;
        p.vy *= drag;
        p.vy += 520 * dt;
        p.x += p.vx * dt;
        p.y += p.vy * dt;
        ctx.fillStyle = rgb(p.color, 1 - p.age / p.life);
        ctx.fillRect(p.x - 1.5, p.y - 1.5, 3, 3);
      }
      ctx.globalCompositeOperation = 'source-over';
      if (alive < list.length) list = list.filter((p) => p !== null);
    },
  };
}

// Whether WebGL runs on a graphics processor. On a software renderer
// (SwiftShader, llvmpipe) drawing the trails, heads, rings and hot spots in
// WebGL and laying the sparks over them costs more than the main canvas
// takes for those shapes (bench/frames.sh), so there the main canvas keeps
// them, and the spark layer draws the sparks from their slots too.
function hardwareWebGL() {
  const probe = document.createElement('canvas').getContext('webgl');
  if (!probe) return false;
  const info = probe.getExtension('WEBGL_debug_renderer_info');
  const name = String(probe.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : probe.RENDERER));
  const lose = probe.getExtension('WEBGL_lose_context');
  if (lose) lose.loseContext();
  return !/swiftshader|llvmpipe|softpipe|software/i.test(name);
}

// The particle systems are set up as the script runs. A shader that does not
// compile must not take the page down with it: the sparks then fall back to
// the main canvas and the compiler's log goes to the console.
let Particles = null;
try {
  Particles = createParticles(fxCanvas, hardwareWebGL());
} catch (err) {
  console.error(err);
}
const CpuParticles = Particles ? null : createCpuParticles();
