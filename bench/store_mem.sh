#!/usr/bin/env bash
# Memory and speed of the connection store: builds the probe and the
# micro-benchmark, then prints the resident memory of a full default store
# (50,000 typical combined-format connections) and after each of ten wraps of
# the buffer over itself, the bytes per buffered connection beside the bytes
# of its encoded JSON, and the Add / read throughput.
# Usage: bench/store_mem.sh [capacity]    (BUILD=dir to choose the build dir)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
capacity=${1:-50000}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target stormtap-memprobe store_bench >/dev/null

echo "== store memory ($capacity connections)"
out=$("$build/stormtap-memprobe" "$capacity")
echo "$out"
awk '/^encoded JSON per connection/ {json=$5}
     /^whole store per connection/ {whole=$5}
     END {printf "whole store - encoded JSON    %d bytes per connection (goal: at most 32)\n", whole - json}' <<<"$out"

echo "== store throughput"
"$build/store_bench" --benchmark_min_time=0.5 2>/dev/null |
  awk '/^Bm/ {print}'
