#!/usr/bin/env bash
# Frame times of the page in headless Chromium with software rendering.
#
#   bench/frames.sh [BUILD_DIR] [SECONDS]
#
# By default, the page before and after side by side in one run: the page
# as the git revision FRAMES_BEFORE had it (default 762ac06, the page before
# the work on frame cost) and as web/src has it now, both put together with
# cmake/page.cmake into a temporary folder. First a driven measure: the same
# seeded scene in each page, its frames called by hand and each drawn before
# the next (main-thread processor time per frame; FRAMES_DRIVEN=0 leaves it
# out); then each page measured in turn under a
# flood of connections (350 missiles in flight) at 1280x720, 1920x1080 and
# 3840x2160 in wall mode, first on a quiet machine and then with one core
# kept busy by `stress-ng --cpu 1` for the whole pass: median and p95 frame,
# script per frame and processor time per frame (bench/frames_suite.mjs).
# Pages run with ?light=0 (everything drawn); in the busy pass the page after
# runs once more with its light mode on ("after+light", and the step it
# reached). FRAMES_LOADS=none leaves only the driven measure.
# FRAMES_PROFILE=1 adds a processor profile of each page at 1280x720;
# FRAMES_CASES and FRAMES_LOADS narrow the run (e.g. FRAMES_CASES=1280x720
# FRAMES_LOADS=quiet). Default 10 s measured after 8 s of warm-up.
#
# FRAMES_SUITE=0 runs the older single measurement, described below, of the
# built-in page at 1280x720: in demo mode and under a flood of 2,000 lines/s
# (a local stormtap following a log that stormtap-loggen appends to).
# Prints median and 95th-percentile frame time and the missiles on screen.
#
# BUILD_DIR (default build) should hold stormtap and stormtap-loggen; without
# them the flood is served by a routed API inside the browser. The page is the
# one built into stormtap, BUILD_DIR/web/index.html (rebuild after editing
# web/src); set FRAMES_PAGE_DIR to a directory holding another index.html,
# such as another build's web/, to measure that, or to several separated by
# ':' ("built" for the page built into stormtap) to measure them in turn in
# the same run, e.g. FRAMES_PAGE_DIR=/tmp/before:built. FRAMES_QUERY adds
# parameters to the page's address (e.g. wall=1); FRAMES_PARTS=1 measures
# the flood again without each part (labels, trails, gradient fills, rings,
# sparks, server) to show what each costs; FRAMES_WEBGL_SHAPES=1 measures it again
# with trails, heads, rings and hot spots drawn in WebGL, as on a graphics
# processor (the page keeps them on the main canvas on software WebGL).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SECONDS_=${2:-10}

command -v node >/dev/null || { echo "missing: node" >&2; exit 1; }
[[ -x ${CHROMIUM_BIN:-/usr/bin/chromium} ]] || { echo "missing: chromium" >&2; exit 1; }
[[ -d $ROOT/node_modules/playwright-core ]] || (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)

cd "$ROOT"
if [[ ${FRAMES_SUITE:-1} == 1 ]]; then
  pages=$(mktemp -d /tmp/stormtap-frames-pages.XXXXXX)
  trap 'rm -rf "$pages"' EXIT
  before=${FRAMES_BEFORE:-762ac06}
  mkdir -p "$pages/src-before" "$pages/before" "$pages/after"
  git -C "$ROOT" archive "$before" web/src | tar -x -C "$pages/src-before"
  cmake -DSRC="$pages/src-before/web/src" -DOUT="$pages/before/index.html" -P "$ROOT/cmake/page.cmake"
  cmake -DSRC="$ROOT/web/src" -DOUT="$pages/after/index.html" -P "$ROOT/cmake/page.cmake"
  echo "before: $before ($(git -C "$ROOT" log -1 --format=%s "$before" | cut -c1-60)...), after: web/src"
  STORMTAP_BUILD=$(cd "$BUILD" 2>/dev/null && pwd || echo "$BUILD") FRAMES_SECONDS=$SECONDS_ \
    FRAMES_SUITE=1 FRAMES_PAGE_DIR="$pages/before:$pages/after" node bench/frames.mjs
  exit
fi
STORMTAP_BUILD=$(cd "$BUILD" 2>/dev/null && pwd || echo "$BUILD") FRAMES_SECONDS=$SECONDS_ \
  exec node bench/frames.mjs
