// Labels that never collide (?declutter=1, part of wall mode).
// One label per address in flight, with a count when several of its missiles
// fly at once, placed under the newest of them. Labels are placed newest
// first; each is drawn only where its box overlaps no label placed before it
// in the frame and no obstacle (the server panel, the head-up display, the
// legend, the country panel and the pause button where it shows), shifted
// inward so it stays whole inside the window; a label with no free place is
// left out for that frame.

// The label boxes drawn in the last frame, {x, y, w, h, text}, in CSS pixels
// of the scene (before the shake); the browser tests read them.
let drawnLabels = [];

const drawDeclutteredLabels = (() => {
  // Free space around a label's text, and the least distance to the window's
  // edges (more than the shake can move a label).
  const LABEL_PAD = 2;
  const LABEL_EDGE = 4;

  // Widths of texts by font, bounded: cleared when full.
  const labelWidths = new Map();
  function labelWidth(g, text) {
    const key = g.font + '\n' + text;
    let w = labelWidths.get(key);
    if (w === undefined) {
      if (labelWidths.size >= 4000) labelWidths.clear();
      w = g.measureText(text).width;
      labelWidths.set(key, w);
    }
    return w;
  }

  // Ascent and descent of a font (the font's own box, so every glyph fits).
  const fontMetrics = new Map();
  function fontBox(g) {
    let fm = fontMetrics.get(g.font);
    if (!fm) {
      const mt = g.measureText('Mg');
      const asc = mt.fontBoundingBoxAscent ?? mt.actualBoundingBoxAscent;
      const desc = mt.fontBoundingBoxDescent ?? mt.actualBoundingBoxDescent;
      fm = { asc, desc };
      fontMetrics.set(g.font, fm);
    }
    return fm;
  }

  const boxesOverlap = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

  // What the page shows over the scene, as boxes, measured at most twice a
  // second (the display changes slowly and measuring forces a layout).
  let overlayBoxes = [];
  let overlayBoxesAt = -Infinity;
  function overlayObstacles(nowMs) {
    if (Math.abs(nowMs - overlayBoxesAt) < 500) return overlayBoxes;
    overlayBoxesAt = nowMs;
    overlayBoxes = [];
    const els = [...document.querySelectorAll('#hud .item, #legend, #geo, #light, body.wall #pause, body.paused #pause')];
    for (const el of els) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) overlayBoxes.push({ x: r.left, y: r.top, w: r.width, h: r.height });
    }
    return overlayBoxes;
  }

  // Places and draws the labels of the missiles in flight, noted newest first
  // as [missile, head x, head y]; fIP and fUA are the two lines' font sizes.
  function drawDeclutteredLabels(g, noted, fIP, fUA, nowMs) {
    const { W, H } = stage;
    const groups = new Map();
    for (const [m, x, y] of noted) {
      // One label per address; per place for records without one.
      const key = m.anonymous ? `@${m.place}` : m.ip;
      const grp = groups.get(key);
      if (grp) grp.n++;
      else groups.set(key, { m, x, y, n: 1 });
    }
    const obstacles = [{ x: srv.x, y: srv.y, w: srv.w, h: srv.h }, ...overlayObstacles(nowMs)];
    const fontIP = `${fIP}px ${MONO}`;
    const fontUA = `${fUA}px ${MONO}`;
    g.font = fontUA;
    const mUA = fontBox(g);
    g.font = fontIP;
    const mIP = fontBox(g);
    const placed = [];
    for (const { m, x, y, n } of groups.values()) {
      const top = labelText(m, n);
      const ua = CONFIG.SHOW_UA ? m.uaText : '';
      g.font = fontIP;
      let w = labelWidth(g, top);
      if (ua) {
        g.font = fontUA;
        w = Math.max(w, labelWidth(g, ua));
      }
      w += 2 * LABEL_PAD;
      const h = 2 * LABEL_PAD + mIP.asc + mIP.desc + (ua ? 3 + mUA.asc + mUA.desc : 0);
      if (w > W - 2 * LABEL_EDGE || h > H - 2 * LABEL_EDGE) continue;
      const bx = clamp(x - w / 2, LABEL_EDGE, W - LABEL_EDGE - w);
      // Under the head as the default page puts it, else above it.
      for (const by of [y + 16 - mIP.asc - LABEL_PAD, y - 8 - h]) {
        const box = { x: bx, y: clamp(by, LABEL_EDGE, H - LABEL_EDGE - h), w, h };
        if (obstacles.some((o) => boxesOverlap(box, o)) || placed.some((p) => boxesOverlap(box, p))) continue;
        box.text = top;
        box.ua = ua;
        box.color = m.color;
        placed.push(box);
        break;
      }
    }
    g.textAlign = 'center';
    g.textBaseline = 'alphabetic';
    g.font = fontIP;
    for (const b of placed) {
      g.fillStyle = stylesOf(b.color).label;
      g.fillText(b.text, b.x + b.w / 2, b.y + LABEL_PAD + mIP.asc);
    }
    if (CONFIG.SHOW_UA) {
      g.font = fontUA;
      g.fillStyle = 'rgba(205,218,245,.72)';
      const dy = LABEL_PAD + mIP.asc + mIP.desc + 3 + mUA.asc;
      for (const b of placed) g.fillText(b.ua, b.x + b.w / 2, b.y + dy);
    }
    drawnLabels = placed.map(({ x, y, w, h, text }) => ({ x, y, w, h, text }));
  }
  return drawDeclutteredLabels;
})();
