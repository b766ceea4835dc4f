#!/usr/bin/env bash
# The libFuzzer targets under fuzz/.
#   scripts/fuzz.sh check           build, then run every target once over its
#                                   committed corpus; non-zero on any crash
#   scripts/fuzz.sh run [SECONDS]   build, then fuzz every target for SECONDS
#                                   (default 60) each, new inputs going to a
#                                   scratch corpus; prints runs and findings
#   scripts/fuzz.sh run SECONDS TARGET...   only the named targets
# Environment: FUZZ_BUILD (build dir, default build-fuzz), FUZZ_WORK (scratch
# corpora and crash files, default $FUZZ_BUILD/work), FUZZ_JOBS (build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
build=${FUZZ_BUILD:-build-fuzz}
work=${FUZZ_WORK:-$build/work}
jobs=${FUZZ_JOBS:-2}
targets=(parse_line flags query range path json syslog log_format json_line)

usage() {
  echo "uso: $0 check | run [SEGUNDOS] [OBJETIVO...]" >&2
  exit 2
}

build() {
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
  fi
  cmake --build "$build" -j "$jobs" -- -k 0 >/dev/null || cmake --build "$build" -j 1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

case $mode in
  check)
    [[ $# -eq 1 ]] || usage
    build
    failed=()
    for t in "${targets[@]}"; do
      corpus=fuzz/corpus/$t
      n=$(find "$corpus" -type f | wc -l)
      if "$build/${t}_fuzz" -runs=0 "$corpus" >"$build/$t.check.log" 2>&1; then
        echo "fuzz $t: $n entradas, sin fallos"
      else
        echo "fuzz $t: FALLO (registro: $build/$t.check.log)"
        grep -E 'check failed|runtime error|ERROR:|SUMMARY' "$build/$t.check.log" | head -5 || true
        failed+=("$t")
      fi
    done
    if [[ ${#failed[@]} -gt 0 ]]; then
      echo "fuzz: fallan ${failed[*]}" >&2
      exit 1
    fi
    ;;
  run)
    secs=${2:-60}
    [[ $secs =~ ^[0-9]+$ && $secs -gt 0 ]] || usage
    if [[ $# -gt 2 ]]; then targets=("${@:3}"); fi
    for t in "${targets[@]}"; do
      [[ -d fuzz/corpus/$t ]] || { echo "objetivo desconocido: $t" >&2; exit 2; }
    done
    build
    status=0
    for t in "${targets[@]}"; do
      scratch=$work/corpus/$t
      crashes=$work/crashes/$t
      mkdir -p "$scratch" "$crashes"
      log=$work/$t.log
      # The scratch corpus comes first: new inputs are written there, the
      # committed corpus is only read.
      set +e
      "$build/${t}_fuzz" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$crashes/" \
        "$scratch" "fuzz/corpus/$t" >"$log" 2>&1
      rc=$?
      set -e
      runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
      cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || echo "?")
      found=$(find "$crashes" -type f | wc -l)
      echo "fuzz $t: ${secs}s, $runs ejecuciones, cobertura $cov, $(find "$scratch" -type f | wc -l) entradas en el corpus de trabajo, $found hallazgos (rc $rc)"
      if [[ $rc -ne 0 || $found -gt 0 ]]; then
        grep -E 'check failed|runtime error|ERROR:|SUMMARY' "$log" | head -5 || true
        status=1
      fi
    done
    exit $status
    ;;
  *)
    usage
    ;;
esac
