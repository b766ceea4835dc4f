#!/usr/bin/env bash
# Frame times of the built-in page in headless Chromium with software
# rendering at 1280x720: in demo mode and under a flood of 2,000 lines/s
# (a local stormtap following a log that stormtap-loggen appends to).
# Prints median and 95th-percentile frame time and the missiles on screen.
# Target: median <= 16.7 ms with 350 missiles in flight.
#
#   bench/frames.sh [BUILD_DIR] [SECONDS]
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
STORMTAP_BUILD=$(cd "$BUILD" 2>/dev/null && pwd || echo "$BUILD") FRAMES_SECONDS=$SECONDS_ \
  exec node bench/frames.mjs
