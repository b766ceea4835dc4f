// Start-up, the last part of the script. Settings (settings.js), the canvases
// (scene.js), CLIENT_ID and cursor (poll.js) and the renderer (renderer.js)
// are set by the earlier parts as the script runs; then: pictures, first layout, relayout on resize,
// frames, polls. scene.js provides layout() and missiles.js frame(nowMs) with
// its previous-frame time stamp `last`, which the first frame takes as its
// reference (step 0).
(() => {
  let relayoutTimer = 0;

  function startFrames() {
    if (typeof frame !== 'function') return;
    requestAnimationFrame((t) => {
      last = t;
      frame(t);
    });
  }

  Promise.all([loadImage(CONFIG.MAP_IMAGE_URL), loadImage(CONFIG.SERVER_IMAGE_URL)]).then(([m, s]) => {
    mapImg = m;
    serverImg = s;
    if (typeof layout === 'function') {
      layout();
      addEventListener('resize', () => {
        clearTimeout(relayoutTimer);
        relayoutTimer = setTimeout(layout, 120);
      });
    }
    startFrames();
    poll();
  });
})();
