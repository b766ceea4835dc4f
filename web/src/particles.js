// Particles: the sparks (sparks.js) drawn in WebGL, and the WebGL helpers
// the trail code shares.

// Compiles one shader; raises an error carrying the compiler's log when it
// does not compile.
function compileShader(gl, type, src, what) {
  const sh = gl.createShader(type);
  gl.shaderSource(sh, src);
  gl.compileShader(sh);
  if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(sh) || '';
    gl.deleteShader(sh);
    throw new Error('el shader de ' + what + ' no compila: ' + log);
  }
  return sh;
}

// Compiles and links a vertex and a fragment shader into a program; null
// when they do not link. A shader that does not compile raises an error
// carrying the compiler's log, naming what it draws ("el shader de WHAT no
// compila: LOG").
function linkShaderProgram(gl, vsSrc, fsSrc, what) {
  const p = gl.createProgram();
  gl.attachShader(p, compileShader(gl, gl.VERTEX_SHADER, vsSrc, what));
  gl.attachShader(p, compileShader(gl, gl.FRAGMENT_SHADER, fsSrc, what));
  gl.linkProgram(p);
  return gl.getProgramParameter(p, gl.LINK_STATUS) ? p : null;
}

// Sparks in WebGL: the slots of the ring `sparks` (sparks.js) are uploaded
// as they are written (each frame only those written since the last) and
// the vertex shader computes their motion, fading and colour change.
// A frame draws the part of the ring written since the oldest burst that can
// still be alive (one draw call, two when that part wraps): on a software
// rasteriser every vertex costs even when it is dead, and outside that part
// every slot is dead anyway.
// With `shapes`, the canvas also holds the shapes of the trail code (trails,
// heads, rings, hot spots): the sparks are then drawn into a layer of their
// own (a texture), which draw() lays over those shapes.
// Yields the ring's members and gl, shapes, resize and draw; null without
// WebGL or when a program does not link; a shader that does not compile
// raises an error carrying the compiler's log.
function createParticles(canvas, shapes = false, sparks = createSparks(40000)) {
  const gl = canvas.getContext('webgl', { alpha: true, premultipliedAlpha: shapes, antialias: false });
  if (!gl) return null;
  const N = sparks.slots;
  const { F } = SPARK;

  // The shaders, with the figures of the table SPARK (sparks.js).
  const link = (vsSrc, fsSrc) => linkShaderProgram(gl, vsSrc, fsSrc, 'partículas');
  const prog = link(sparkVertexShader(), sparkFragmentShader());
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

  // The ring as it stands; what is written later goes up as it is drawn.
  const buf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buf);
  gl.bufferData(gl.ARRAY_BUFFER, sparks.data, gl.DYNAMIC_DRAW);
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

  return {
    slots: N,
    data: sparks.data,
    liveRange: sparks.liveRange,
    get cursor() { return sparks.cursor; },
    get written() { return sparks.written; },
    get count() { return sparks.count; },
    burst(x, y, color, count, power, t) { sparks.burst(x, y, color, count, power, t); },
    gl,
    shapes,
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
    // Clears the canvas and draws the frame at time t shaken by (sx, sy):
    // what `under` (the trail code) flushes, then the sparks over it.
    draw(t, sx, sy, under = null) {
      if (shapes) gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.clear(gl.COLOR_BUFFER_BIT);
      if (under) under.flush(sx, sy);
      gl.useProgram(prog);
      gl.bindBuffer(gl.ARRAY_BUFFER, buf);
      attribs.attributes(attrs, F);
      const [dirtyFirst, dirtyEnd] = sparks.takeDirty();
      if (dirtyFirst < dirtyEnd) {
        gl.bufferSubData(gl.ARRAY_BUFFER, dirtyFirst * F * 4, sparks.data.subarray(dirtyFirst * F, dirtyEnd * F));
      }
      gl.uniform1f(uT, t);
      gl.uniform2f(uShake, sx, sy);
      const [first, count] = sparks.liveRange(t);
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

// The sparks of the software renderer: the ring alone, drawn by the spark
// layer. Asked for gl or draw (as the tests and the benchmark do, to draw
// the same sparks in WebGL), it sets up their WebGL drawing on `canvas`
// then, and only then: the page itself never makes that context, its
// programs or the upload of the slots on this renderer.
function createDeferredParticles(canvas, sparks = createSparks(40000)) {
  let drawer = null;
  let size = null;
  const made = () => {
    if (!drawer) {
      drawer = createParticles(canvas, false, sparks);
      if (drawer && size) drawer.resize(...size);
    }
    return drawer;
  };
  return {
    slots: sparks.slots,
    data: sparks.data,
    liveRange: sparks.liveRange,
    get cursor() { return sparks.cursor; },
    get written() { return sparks.written; },
    get count() { return sparks.count; },
    burst(x, y, color, count, power, t) { sparks.burst(x, y, color, count, power, t); },
    shapes: false,
    get gl() { return made().gl; },
    // Sizes the canvas as the WebGL drawing would have it.
    resize(w, h, dpr) {
      size = [w, h, dpr];
      if (drawer) {
        drawer.resize(w, h, dpr);
      } else {
        canvas.width = Math.round(w * dpr);
        canvas.height = Math.round(h * dpr);
      }
    },
    draw(t, sx, sy, under = null) { made().draw(t, sx, sy, under); },
  };
}

// The attribute arrays enabled in each WebGL context, kept so that a draw
// with another program turns on what it reads and off what it does not.
const useContext = (() => {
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
  return useContext;
})();

// What WebGL the browser has: null without it, else { hardware }, whether a
// graphics processor runs it (a software renderer, SwiftShader or llvmpipe,
// does not). Before answering for a software renderer it checks, in the
// same throwaway context, that the sparks' shaders compile (a WebGL that
// cannot compile them is no WebGL to the page); a shader that does not
// raises the compiler's log. Nothing is linked, drawn or uploaded.
function probeWebGL() {
  const probe = document.createElement('canvas').getContext('webgl');
  if (!probe) return null;
  const lose = probe.getExtension('WEBGL_lose_context');
  try {
    const info = probe.getExtension('WEBGL_debug_renderer_info');
    const name = String(probe.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : probe.RENDERER));
    const hardware = !/swiftshader|llvmpipe|softpipe|software/i.test(name);
    if (!hardware) {
      compileShader(probe, probe.VERTEX_SHADER, sparkVertexShader(), 'partículas');
      compileShader(probe, probe.FRAGMENT_SHADER, sparkFragmentShader(), 'partículas');
    }
    return { hardware };
  } finally {
    if (lose) lose.loseContext();
  }
}
