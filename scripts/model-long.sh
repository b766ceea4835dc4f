#!/usr/bin/env bash
# Plays many random sequences of the log follower's model test.
#   scripts/model-long.sh [SEQUENCES] [SEED]
# SEQUENCES defaults to 5000; SEED to a fresh one, printed so that a run can
# be repeated. A failure prints the failing sequence's own seed and the line
# that replays just that sequence. BUILD names the build directory (default
# build); the test binary is built there first.
set -euo pipefail
cd "$(dirname "$0")/.."
sequences=${1:-5000}
seed=${2:-$(( ($(date +%s) % 100000) * 10000 ))}
build=${BUILD:-build}
case $sequences$seed in *[!0-9]*) echo "usage: $0 [SEQUENCES] [SEED]" >&2; exit 2 ;; esac

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target follower_model_test -j "${JOBS:-2}"
echo "== $sequences sequences from seed $seed"
STORMTAP_MODEL_SEQUENCES=$sequences STORMTAP_MODEL_SEED=$seed "$build/follower_model_test"
