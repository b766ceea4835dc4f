// Colours of the status classes and the server's LEDs, one table per
// palette (?palette=cb: the Okabe–Ito colours, told apart with every kind
// of colour vision), and the mark of each status class (?shapes=1, on with
// ?palette=cb), drawn on the missiles' heads and in the legend so that no
// class is told by its colour alone.

const PALETTES = {
  default: {
    s2: [77, 255, 136],
    s3: [77, 210, 255],
    s4: [255, 211, 77],
    s5: [255, 77, 106],
    other: [197, 140, 255],
    ledBlue: [77, 170, 255],
    ledGreen: [77, 255, 136],
    ledAmber: [255, 176, 46],
    ledRed: [255, 60, 90],
  },
  cb: {
    s2: [0, 158, 115], // bluish green
    s3: [86, 180, 233], // sky blue
    s4: [240, 228, 66], // yellow
    s5: [213, 94, 0], // vermillion
    other: [204, 121, 167], // reddish purple
    ledBlue: [86, 180, 233],
    ledGreen: [0, 158, 115],
    ledAmber: [240, 228, 66],
    ledRed: [213, 94, 0],
  },
};
const PALETTE = PALETTES[CONFIG.PALETTE] || PALETTES.default;

// The status class of a status code: s2 to s5, or other (below 200, none).
function statusClass(st) {
  if (st >= 500) return 's5';
  if (st >= 400) return 's4';
  if (st >= 300) return 's3';
  if (st >= 200) return 's2';
  return 'other';
}

// Each class's mark as a path around (0, 0) of radius about 1: a circle
// for 2xx, a diamond for 3xx, a triangle for 4xx, a cross for 5xx and a
// square for the rest; stroked, never filled.
const STATUS_MARKS = {
  s2: (p, x, y, r) => {
    p.moveTo(x + r, y);
    p.arc(x, y, r, 0, 2 * Math.PI);
  },
  s3: (p, x, y, r) => {
    p.moveTo(x, y - 1.25 * r);
    p.lineTo(x + 1.25 * r, y);
    p.lineTo(x, y + 1.25 * r);
    p.lineTo(x - 1.25 * r, y);
    p.closePath();
  },
  s4: (p, x, y, r) => {
    p.moveTo(x, y - 1.3 * r);
    p.lineTo(x + 1.2 * r, y + 0.8 * r);
    p.lineTo(x - 1.2 * r, y + 0.8 * r);
    p.closePath();
  },
  s5: (p, x, y, r) => {
    const k = 0.9 * r;
    p.moveTo(x - k, y - k);
    p.lineTo(x + k, y + k);
    p.moveTo(x + k, y - k);
    p.lineTo(x - k, y + k);
  },
  other: (p, x, y, r) => {
    const k = 0.85 * r;
    p.rect(x - k, y - k, 2 * k, 2 * k);
  },
};
const STATUS_CLASSES = ['s2', 's3', 's4', 's5', 'other'];

// The marks of one frame's heads: add() notes a head, draw(g) strokes them
// on the 2D context g (one path per class) and forgets them. Kept from
// frame to frame, so a frame allocates nothing for them.
const StatusMarks = (() => {
  const R = 7;
  const byClass = Object.fromEntries(STATUS_CLASSES.map((k) => [k, { n: 0, xy: new Float64Array(256) }]));
  return {
    add(x, y, status) {
      const c = byClass[statusClass(status)];
      if (2 * c.n === c.xy.length) {
        const grown = new Float64Array(2 * c.xy.length);
        grown.set(c.xy);
        c.xy = grown;
      }
      c.xy[2 * c.n] = x;
      c.xy[2 * c.n + 1] = y;
      c.n++;
    },
    draw(g) {
      g.save();
      g.lineWidth = 1.6;
      g.lineJoin = 'round';
      for (const k of STATUS_CLASSES) {
        const c = byClass[k];
        if (!c.n) continue;
        const mark = STATUS_MARKS[k];
        g.beginPath();
        for (let i = 0; i < c.n; i++) mark(g, c.xy[2 * i], c.xy[2 * i + 1], R);
        g.strokeStyle = rgb(PALETTE[k]);
        g.stroke();
        c.n = 0;
      }
      g.restore();
    },
  };
})();

// The legend in the palette's colours, with each class's mark when marks
// are on; the page's status light too (its colours are the style's).
(() => {
  if (CONFIG.PALETTE !== 'default') document.body.classList.add(`palette-${CONFIG.PALETTE}`);
  const items = document.querySelectorAll('#legend > span');
  ['s2', 's3', 's4', 's5'].forEach((k, i) => {
    const item = items[i];
    if (!item) return;
    if (CONFIG.PALETTE !== 'default') item.firstElementChild.style.background = rgb(PALETTE[k]);
    if (!CONFIG.SHAPES) return;
    const c = document.createElement('canvas');
    c.className = 'mark';
    c.setAttribute('aria-hidden', 'true');
    c.width = 24;
    c.height = 24;
    const g = c.getContext('2d');
    g.scale(2, 2);
    g.beginPath();
    STATUS_MARKS[k](g, 6, 6.5, 4.2);
    g.lineWidth = 1.4;
    g.lineJoin = 'round';
    g.strokeStyle = rgb(PALETTE[k]);
    g.stroke();
    item.insertBefore(c, item.firstElementChild.nextSibling);
  });
})();
