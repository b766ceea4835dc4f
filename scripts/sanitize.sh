#!/usr/bin/env bash
# Builds the unit tests under AddressSanitizer+UndefinedBehaviorSanitizer and
# under ThreadSanitizer, and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for kind in address thread; do
  case $kind in address) dir=build-asan ;; thread) dir=build-tsan ;; esac
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSTORMTAP_SANITIZE=$kind -DSTORMTAP_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== unit tests under $kind sanitizer"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS=halt_on_error=1 \
     ctest --output-on-failure -j "$jobs")
done
