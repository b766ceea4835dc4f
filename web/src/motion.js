// Reduced motion, asked for by the browser (prefers-reduced-motion: reduce,
// followed as it changes) or by ?motion=reduced: impacts shake nothing,
// their sparks give way to a short fade where they hit, and trails keep
// only their part nearest the head.
const Motion = {
  reduced: false,
  // How much of a trail stays behind the head, in CSS pixels (times the
  // scene's scale in wall mode).
  TRAIL_PX: 48,
};
(() => {
  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
  const follow = () => {
    Motion.reduced = CONFIG.MOTION_REDUCED || Boolean(query && query.matches);
    document.body.classList.toggle('reduced-motion', Motion.reduced);
  };
  follow();
  if (query && typeof query.addEventListener === 'function') query.addEventListener('change', follow);
})();
