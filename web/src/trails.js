// Trails on the GPU: the missiles' trails and heads, the impact rings and
// the hot spots on the server's lid, drawn in the sparks' WebGL context under
// the sparks. The frame hands every shape over as it computes it; at the end
// of the frame the sparks' draw has flush() upload them and draw each kind
// in one call: hot spots, trails, heads, rings, the order the main canvas
// draws them in.
// Each shape is a quad whose pixels the fragment shader fills with the same
// colours, gradients and edge smoothing as the main canvas.
// Yields null when the program does not link; a shader that does not
// compile raises an error carrying the compiler's log.
function createTrails(gl) {
  // Floats per vertex: position, point in the shape's frame, colour, figures.
  const F = 10;
  const KINDS = 4;
  const HOT = 3;
  const TRAIL = 0;
  const HEAD = 1;
  const RING = 2;

  // The shaders are trails.vert and trails.frag, which the build puts into
  // the page as the strings TRAILS_VERT and TRAILS_FRAG.
  const prog = linkShaderProgram(gl, TRAILS_VERT, TRAILS_FRAG, 'las estelas');
  if (!prog) return null;

  const buf = gl.createBuffer();
  const attrs = [['a_pos', 2, 0], ['a_loc', 2, 2], ['a_c', 3, 4], ['a_par', 3, 7]]
    .map(([name, size, off]) => [gl.getAttribLocation(prog, name), size, off]).filter(([loc]) => loc >= 0);
  const attribs = useContext(gl);
  const uRes = gl.getUniformLocation(prog, 'u_res');
  const uDpr = gl.getUniformLocation(prog, 'u_dpr');
  const uShake = gl.getUniformLocation(prog, 'u_shake');
  const uKind = gl.getUniformLocation(prog, 'u_kind');

  // The quads of one frame, by kind, six vertices each; the arrays grow by
  // doubling as a frame needs and are reused by the next.
  const data = [];
  const quads = new Array(KINDS).fill(0);
  for (let k = 0; k < KINDS; k++) data.push(new Float32Array(64 * 6 * F));
  let bufBytes = 0;
  let dpr = 1;

  function room(k) {
    const need = (quads[k] + 1) * 6 * F;
    if (need > data[k].length) {
      const grown = new Float32Array(2 * data[k].length);
      grown.set(data[k]);
      data[k] = grown;
    }
    return data[k];
  }

  // One vertex at offset o: position (x, y), point (lx, ly) in the shape's
  // frame, colour c (0 to 255 each) and figures p0 to p2.
  function vertex(d, o, x, y, lx, ly, c, p0, p1, p2) {
    d[o] = x;
    d[o + 1] = y;
    d[o + 2] = lx;
    d[o + 3] = ly;
    d[o + 4] = c[0] / 255;
    d[o + 5] = c[1] / 255;
    d[o + 6] = c[2] / 255;
    d[o + 7] = p0;
    d[o + 8] = p1;
    d[o + 9] = p2;
  }

  // A quad of kind k: origin (ox, oy), unit axes (ux, uy) and (-uy, ux),
  // spanning x0..x1 along the first and y0..y1 along the second.
  function quad(k, ox, oy, ux, uy, x0, x1, y0, y1, c, p0, p1, p2) {
    const d = room(k);
    const o = quads[k] * 6 * F;
    quads[k]++;
    const ax = ox + ux * x0 - uy * y0;
    const ay = oy + uy * x0 + ux * y0;
    const bx = ox + ux * x1 - uy * y0;
    const by = oy + uy * x1 + ux * y0;
    const cx = ox + ux * x0 - uy * y1;
    const cy = oy + uy * x0 + ux * y1;
    const dx = ox + ux * x1 - uy * y1;
    const dy = oy + uy * x1 + ux * y1;
    vertex(d, o, ax, ay, x0, y0, c, p0, p1, p2);
    vertex(d, o + F, bx, by, x1, y0, c, p0, p1, p2);
    vertex(d, o + 2 * F, cx, cy, x0, y1, c, p0, p1, p2);
    vertex(d, o + 3 * F, cx, cy, x0, y1, c, p0, p1, p2);
    vertex(d, o + 4 * F, bx, by, x1, y0, c, p0, p1, p2);
    vertex(d, o + 5 * F, dx, dy, x1, y1, c, p0, p1, p2);
  }

  return {
    // A trail from (sx, sy) to the head (hx, hy) of length len > 0, half
    // width hw, in colour c at opacity fade; it runs hw past the head.
    trail(sx, sy, hx, hy, len, hw, c, fade) {
      const e = 1 / dpr;
      quad(TRAIL, sx, sy, (hx - sx) / len, (hy - sy) / len, -e, len + hw + e, -hw - e, hw + e, c, len, fade, hw);
    },
    head(x, y, c) {
      const r = 5 + 1 / dpr;
      quad(HEAD, x, y, 1, 0, -r, r, -r, r, c, 0, 0, 0);
    },
    ring(x, y, radius, life, c, white) {
      const r = radius + 1 + 1 / dpr;
      quad(RING, x, y, 1, 0, -r, r, -r, r, c, radius, life, white ? 1 : 0);
    },
    hotSpot(x, y, radius, life, c) {
      quad(HOT, x, y, 1, 0, -radius, radius, -radius, radius, c, radius, life, 0);
    },
    // The window's size in CSS pixels and its device pixel ratio (the
    // sparks' code sizes the canvas).
    resize(w, h, ratio) {
      dpr = ratio;
      gl.useProgram(prog);
      gl.uniform2f(uRes, w, h);
      gl.uniform1f(uDpr, dpr);
    },
    // Draws the shapes handed over since the last flush, shaken by (sx, sy),
    // into the bound framebuffer, and forgets them.
    flush(sx, sy) {
      let total = 0;
      for (let k = 0; k < KINDS; k++) total += quads[k];
      if (!total) return;
      gl.useProgram(prog);
      gl.bindBuffer(gl.ARRAY_BUFFER, buf);
      attribs.attributes(attrs, F);
      gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
      const bytes = total * 6 * F * 4;
      if (bytes > bufBytes) {
        bufBytes = Math.max(bytes, 2 * bufBytes);
        gl.bufferData(gl.ARRAY_BUFFER, bufBytes, gl.DYNAMIC_DRAW);
      }
      gl.uniform2f(uShake, sx, sy);
      let at = 0;
      for (const k of [HOT, TRAIL, HEAD, RING]) {
        const n = quads[k] * 6;
        if (!n) continue;
        gl.bufferSubData(gl.ARRAY_BUFFER, at * F * 4, data[k].subarray(0, n * F));
        gl.uniform1i(uKind, k);
        gl.drawArrays(gl.TRIANGLES, at, n);
        at += n;
      }
      quads.fill(0);
    },
  };
}
