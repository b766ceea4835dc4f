// Trail layer: the missiles' trails on the main canvas, rasterised by the
// page itself. A trail is a band 1.6 wide from the launch point to TRAIL_HALF
// past the head, its opacity growing linearly from 0 at the start to the
// peak at the head and staying there beyond it. A software canvas spends
// most of a crowded frame shading such long, thin, gradient-filled bands one
// scan line at a time; here they are written straight into a pixel buffer
// (with the same coverage at their edges) and the part of it they touched is
// laid over the canvas in one image draw, at the place in the frame where
// the trails belong.
//
// add() only notes a trail; flush(g) draws those noted since the last flush,
// in the order they were added, each over the ones before it.

// A pixel buffer for a layer drawn by the page (unpremultiplied RGBA, as
// ImageData holds it, one 32-bit word a pixel), with the canvas that takes
// it for the image draw; sized to the target canvas by fit(w, h). In a
// worker (layers.js) that canvas is an OffscreenCanvas.
function createPixelBuffer() {
  let scratch = null;
  let scratchCtx = null;
  let image = null;
  const b = { words: null, width: 0, height: 0 };
  b.fit = (w, h) => {
    if (w === b.width && h === b.height && image) return;
    b.width = w;
    b.height = h;
    if (typeof document === 'undefined') {
      scratch = new OffscreenCanvas(w, h);
    } else {
      scratch = document.createElement('canvas');
      scratch.width = w;
      scratch.height = h;
    }
    scratchCtx = scratch.getContext('2d');
    image = scratchCtx.createImageData(w, h);
    b.words = new Uint32Array(image.data.buffer);
  };
  // Lays the w x h part at (x, y) over the 2D context g, pixel for pixel,
  // leaving g's transform and opacity as it found them, then clears the
  // rows it took (whole rows, the cheapest to clear).
  // On a g known to be transparent there (`bare`), the part is written
  // straight into it: the same pixels, without the image draw.
  b.lay = (g, x, y, w, h, bare = false) => {
    if (bare) {
      g.putImageData(image, 0, 0, x, y, w, h);
    } else {
      scratchCtx.putImageData(image, 0, 0, x, y, w, h);
      g.save();
      g.setTransform(1, 0, 0, 1, 0, 0);
      g.globalAlpha = 1;
      g.globalCompositeOperation = 'source-over';
      g.drawImage(scratch, x, y, w, h, x, y, w, h);
      g.restore();
    }
    b.words.fill(0, y * b.width, (y + h) * b.width);
  };
  return b;
}

function createTrailLayer() {
  // Noted trails: x0, y0, x1, y1 (device pixels), peak opacity, then the
  // colour's three channels; grown by doubling, reused by the next frame.
  const F = 8;
  let list = new Float64Array(256 * F);
  let n = 0;
  const pb = createPixelBuffer();
  // The buffer's words and size as last fitted.
  let pixels = null;
  let cw = 0;
  let ch = 0;

  function fit(w, h) {
    pb.fit(w, h);
    pixels = pb.words;
    cw = pb.width;
    ch = pb.height;
  }

  // Writes one trail into the buffer; grows box [x0, y0, x1, y1] (inclusive
  // pixel bounds) by what it may touch. hw: half the width; ext: how far the
  // band runs past the head; alpha: the peak opacity.
  function raster(x0, y0, x1, y1, hw, ext, alpha, r, g, b, box) {
    const len = Math.hypot(x1 - x0, y1 - y0);
    if (!(len > 1e-6)) return;
    const dx = (x1 - x0) / len;
    const dy = (y1 - y0) / len;
    // A pixel (by its centre) is touched while within half a pixel of the
    // band: |v| < hw + 0.5 across it, -0.5 < u < len + ext + 0.5 along it.
    const reach = hw + 0.5;
    const uEnd = len + ext;
    const ex = x0 + dx * uEnd;
    const ey = y0 + dy * uEnd;
    const m = reach + 0.5;
    const top = Math.max(0, Math.floor(Math.min(y0, ey) - m));
    const bottom = Math.min(ch - 1, Math.ceil(Math.max(y0, ey) + m));
    const left = Math.max(0, Math.floor(Math.min(x0, ex) - m));
    const right = Math.min(cw - 1, Math.ceil(Math.max(x0, ex) + m));
    if (top > bottom || left > right) return;
    if (left < box[0]) box[0] = left;
    if (top < box[1]) box[1] = top;
    if (right > box[2]) box[2] = right;
    if (bottom > box[3]) box[3] = bottom;
    const peak = 255 * alpha;
    const slope = peak / len;
    const rgbBits = r | (g << 8) | (b << 16);
    const adx = Math.abs(dx);
    const ady = Math.abs(dy);
    const px = pixels;
    // Per row, the centre of the band's crossing and of its span along it
    // move by fixed steps.
    const notLevel = ady > 1e-9;
    const notUpright = adx > 1e-9;
    const cStep = notLevel ? dx / dy : 0;
    const wHalf = notLevel ? reach / ady : 0;
    const aStep = notUpright ? -dy / dx : 0;
    let c = notLevel ? x0 - 0.5 + ((top + 0.5 - y0) * dx) / dy : 0;
    let a1 = notUpright ? (-0.5 - (top + 0.5 - y0) * dy) / dx : 0;
    let a2 = notUpright ? (uEnd + 0.5 - (top + 0.5 - y0) * dy) / dx : 0;
    for (let y = top; y <= bottom; y++, c += cStep, a1 += aStep, a2 += aStep) {
      const cy = y + 0.5 - y0;
      let xa = left;
      let xb = right;
      // The columns of this row strictly within reach across the band...
      // (a column at the very edge would get no coverage: one less on each
      // side of a thin band is a good part of its row)
      if (notLevel) {
        const lo = Math.floor(c - wHalf) + 1;
        const hi = Math.ceil(c + wHalf) - 1;
        if (lo > xa) xa = lo;
        if (hi < xb) xb = hi;
      }
      // ... and strictly along it.
      if (notUpright) {
        const lo = Math.floor(x0 - 0.5 + (a1 < a2 ? a1 : a2)) + 1;
        const hi = Math.ceil(x0 - 0.5 + (a1 < a2 ? a2 : a1)) - 1;
        if (lo > xa) xa = lo;
        if (hi < xb) xb = hi;
      }
      if (xa > xb) continue;
      const cx = xa + 0.5 - x0;
      let u = cx * dx + cy * dy;
      let v = cy * dx - cx * dy;
      for (let o = y * cw + xa, end = y * cw + xb; o <= end; o++, u += dx, v -= dy) {
        let cov = reach - (v < 0 ? -v : v);
        if (cov <= 0) continue;
        if (cov > 1) cov = 1;
        const into = u + 0.5;
        if (into <= 0) continue;
        if (into < 1) cov *= into;
        const rest = uEnd + 0.5 - u;
        if (rest <= 0) continue;
        if (rest < 1) cov *= rest;
        const a = cov * (u >= len ? peak : u * slope);
        if (a < 0.5) continue;
        const d = px[o];
        const da = d >>> 24;
        if (da === 0) {
          px[o] = rgbBits | ((a + 0.5) << 24);
          continue;
        }
        // Over what an earlier trail left here.
        const sa = a / 255;
        const k = (da / 255) * (1 - sa);
        const oa = sa + k;
        const f1 = sa / oa;
        const f2 = k / oa;
        px[o] = ((r * f1 + (d & 255) * f2 + 0.5) | 0) |
          (((g * f1 + ((d >>> 8) & 255) * f2 + 0.5) | 0) << 8) |
          (((b * f1 + ((d >>> 16) & 255) * f2 + 0.5) | 0) << 16) |
          (((oa * 255 + 0.5) | 0) << 24);
      }
    }
  }

  const box = [0, 0, 0, 0];
  return {
    get count() { return n; },
    // Notes the trail from (x0, y0) to the head (x1, y1), in device pixels,
    // of colour c at peak opacity alpha.
    add(x0, y0, x1, y1, c, alpha) {
      if (n * F === list.length) {
        const grown = new Float64Array(2 * list.length);
        grown.set(list);
        list = grown;
      }
      const o = n * F;
      list[o] = x0;
      list[o + 1] = y0;
      list[o + 2] = x1;
      list[o + 3] = y1;
      list[o + 4] = alpha;
      list[o + 5] = c[0];
      list[o + 6] = c[1];
      list[o + 7] = c[2];
      n++;
    },
    // The noted trails, F numbers each as add() keeps them, handed over
    // (to the layer worker) instead of drawn: a view valid until the next
    // add(); they count as drawn.
    take() {
      const got = list.subarray(0, n * F);
      n = 0;
      return got;
    },
    // Notes the `count` trails of `src`, laid out as take() gives them.
    load(src, count) {
      while (list.length < (n + count) * F) {
        const grown = new Float64Array(2 * list.length);
        grown.set(list);
        list = grown;
      }
      list.set(src.subarray(0, count * F), n * F);
      n += count;
    },
    // Draws the noted trails onto the 2D context g (of a canvas of the
    // buffer's size in device pixels), half-width hw and running ext past
    // the head, both in device pixels; leaves g's transform and opacity as
    // it found them. bare: g's canvas is wholly transparent (just cleared).
    flush(g, hw, ext, bare = false) {
      if (!n) return;
      fit(g.canvas.width, g.canvas.height);
      box[0] = cw;
      box[1] = ch;
      box[2] = -1;
      box[3] = -1;
      for (let i = 0; i < n; i++) {
        const o = i * F;
        raster(list[o], list[o + 1], list[o + 2], list[o + 3], hw, ext, list[o + 4],
          list[o + 5], list[o + 6], list[o + 7], box);
      }
      n = 0;
      if (box[2] < box[0]) return;
      const [x, y] = box;
      const w = box[2] - x + 1;
      const h = box[3] - y + 1;
      pb.lay(g, x, y, w, h, bare);
    },
  };
}
const TrailLayer = createTrailLayer();
