#!/usr/bin/env bash
# Builds the unit tests and the server under AddressSanitizer+UndefinedBehavior-
# Sanitizer and under ThreadSanitizer, runs the unit tests, then runs the
# end-to-end tests that exercise the server against each sanitized binary.
# The ThreadSanitizer build uses clang with -Wthread-safety -Werror, so the
# locking rules written as ABSL_GUARDED_BY annotations are proven at compile
# time as well.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
e2e=(tests/e2e/cli.test.mjs tests/e2e/api.test.mjs tests/e2e/files.test.mjs
     tests/e2e/lifecycle.test.mjs)
# The load regressions time requests against the 5-second stop deadline; under
# TSan's slowdown the busy reads alone outlast it, so they run under ASan only.
extra_address=(tests/e2e/load_regressions.test.mjs)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The process ends with _exit while its follower and guard threads still run:
# that is by design, not a leak.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0

for kind in address thread; do
  case $kind in
    address) dir=build-asan; compiler=() ;;
    thread) dir=build-tsan
            compiler=(-DCMAKE_CXX_COMPILER=clang++
                      "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror") ;;
  esac
  # A build directory configured earlier with another compiler starts afresh.
  if [ "$kind" = thread ] && [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  # -O1 with line tables only: what the sanitizers need for exact reports,
  # built in about half the time of -O2 with full debugging information.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
        -DSTORMTAP_SANITIZE=$kind -DSTORMTAP_BENCH=OFF "${compiler[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== unit tests under the $kind sanitizer"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
  echo "== end-to-end tests against the $kind-sanitized server"
  files=("${e2e[@]}")
  if [ "$kind" = address ]; then files+=("${extra_address[@]}"); fi
  STORMTAP_BIN="$PWD/$dir/stormtap" STORMTAP_BUILD="$PWD/$dir" STORMTAP_SANITIZER=$kind \
    node --test --test-concurrency=1 "${files[@]}"
done
