#!/usr/bin/env bash
# Replay lateness and exclusion cost, one run: bench/replay.sh [BUILD] [LINES] [SPEED]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
STORMTAP_BIN="$build/stormtap" node bench/replay.mjs "${2:-200000}" "${3:-1000}"
