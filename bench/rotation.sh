#!/usr/bin/env bash
# The follower before and after, in one run, on 127.0.0.1 only:
#   1. latency from a line's append to its visibility in /api/connections
#      (median, p99, max) with the default poll interval;
#   2. lines lost under rotation: nginx-light serving a few thousand
#      requests/s over keep-alive (wrk), Debian's logrotate -f every 1.5 s for
#      12 s, with "create" + postrotate USR1 and with "copytruncate".
# "before" is stormtap built from BASE (default: main) in a scratch directory
# (kept under BUILD_DIR/rotation-before-<commit> for the next run); "after"
# is BUILD_DIR/stormtap. Everything started here is ended here by pid.
#
#   bench/rotation.sh [BUILD_DIR] [--base COMMIT] [--samples N]
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build
BASE=main
SAMPLES=200
while [[ $# -gt 0 ]]; do
  case $1 in
    --base) BASE=${2:?}; shift ;;
    --samples) SAMPLES=${2:?}; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) BUILD=$1 ;;
  esac
  shift
done
BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || { echo "no such build directory" >&2; exit 2; }
[[ -x $BUILD/stormtap ]] || { echo "missing: $BUILD/stormtap (build it first)" >&2; exit 2; }
for tool in node wrk logrotate; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup.sh bench)" >&2; exit 2; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || { echo "missing: nginx (nginx-light)" >&2; exit 2; }

# The binary before: BASE's tree built once into a scratch directory.
commit=$(git -C "$ROOT" rev-parse --verify "$BASE^{commit}") || exit 2
BEFORE_DIR=$BUILD/rotation-before-${commit:0:12}
if [[ ! -x $BEFORE_DIR/build/stormtap ]]; then
  echo "building stormtap at ${commit:0:12} ($BASE) in $BEFORE_DIR ..." >&2
  rm -rf "$BEFORE_DIR"
  mkdir -p "$BEFORE_DIR/src"
  git -C "$ROOT" archive "$commit" | tar -x -C "$BEFORE_DIR/src" || exit 2
  cmake -S "$BEFORE_DIR/src" -B "$BEFORE_DIR/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSTORMTAP_TESTS=OFF -DSTORMTAP_BENCH=OFF >/dev/null || exit 2
  cmake --build "$BEFORE_DIR/build" -j2 --target stormtap >/dev/null || exit 2
fi

TMP=$(mktemp -d /tmp/stormtap-rotation.XXXXXX)
PIDFILE=$TMP/pids
: >"$PIDFILE"
DRIVER=""
cleanup() {
  if [[ -n $DRIVER ]] && kill -0 "$DRIVER" 2>/dev/null; then
    kill -TERM "$DRIVER" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$DRIVER" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$DRIVER" 2>/dev/null
  fi
  while read -r pid; do
    [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  done <"$PIDFILE"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'echo; echo "interrupted" >&2; exit 130' INT TERM

node "$ROOT/bench/rotation.mjs" --before "$BEFORE_DIR/build/stormtap" --before-name "${commit:0:12}" \
  --after "$BUILD/stormtap" --nginx "$NGINX" --tmp "$TMP" --pidfile "$PIDFILE" --samples "$SAMPLES" &
DRIVER=$!
wait "$DRIVER"
rc=$?
DRIVER=""
exit $rc
