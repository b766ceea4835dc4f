#!/usr/bin/env bash
# Memory and speed of the connection store: builds the probe and the
# micro-benchmark, then prints the resident memory of a full default store
# (50,000 typical combined-format connections), the bytes per buffered
# connection, and the Add / read throughput.
# Usage: bench/store_mem.sh [capacity]    (BUILD=dir to choose the build dir)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
capacity=${1:-50000}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target stormtap-memprobe store_bench >/dev/null

echo "== store memory ($capacity connections)"
"$build/stormtap-memprobe" "$capacity"

echo "== store throughput"
"$build/store_bench" --benchmark_min_time=0.5 2>/dev/null |
  awk '/^Bm/ {print}'
