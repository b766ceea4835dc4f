#!/usr/bin/env bash
# Load and fault scenarios against the real binary, on 127.0.0.1 only:
#   1. slow clients: 1,000 half-sent request headers vs a polling reader
#      (latency ratio, the 10-second header limit, open descriptors);
#   2. many readers: 500 named readers every 2 s, 20,000 lines/s for 5 min
#      with rotation by rename every minute (every line once and in order,
#      the store's counters, resident memory every 5 s);
#   3. memory pressure: -max-mem 8, the guard's log lines, memory returned;
#   4. shutdown under load: 200 requests in flight at SIGTERM;
#   5. hostile clients: 300 held request bodies, 12 clients that never read
#      since=0 on 50,000 records, 400 silent connections (peak resident
#      memory, the store's count before and after, /healthz latency);
#   6. large files: a 2 GiB file whole, by range, to clients that never read
#      and three at once (peak resident memory, first byte, /healthz latency,
#      the store's count), 20,000 suffix ranges, nginx's figures beside;
#   7. slow readers, cap and framing: a 12 MiB file read at 40 kB/s (whole
#      or cut), 1,000 connections under ulimit -n 256 (most open sockets,
#      fresh /healthz, log lines), HTTP/1.0 with Transfer-Encoding and folded
#      field lines (answers, close).
# Every scenario is bounded in time and stops by itself; everything started
# here is ended here, also on Ctrl-C. --quick shortens them (30-s readers run).
# Prints every figure; exit status 1 when a check failed.
#
#   bench/load.sh [BUILD_DIR] [--quick] [--only slow|readers|memory|shutdown|hostile|files|trickle|slowcap]
# BUILD_DIR (default build) must hold stormtap and stormtap-loggen.
# LOAD_READERS, LOAD_RATE, LOAD_SECONDS, LOAD_ROTATE_SECONDS and
# LOAD_RSS_CAP_MB (safety stop, default 4096) override the readers run.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build
QUICK=()
ONLY=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) QUICK=(--quick) ;;
    --only) ONLY=${2:-}; shift ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) BUILD=$1 ;;
  esac
  shift
done
BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || { echo "no such build directory" >&2; exit 2; }
for bin in stormtap stormtap-loggen; do
  [[ -x $BUILD/$bin ]] || { echo "missing: $BUILD/$bin (build it first)" >&2; exit 2; }
done
command -v node >/dev/null || { echo "missing: node" >&2; exit 2; }

TMP=$(mktemp -d /tmp/stormtap-load.XXXXXX)
PIDFILE=$TMP/pids
: >"$PIDFILE"
DRIVER=""

# Ends the driver, then anything it started that is still alive (by pid,
# from the pid file), and removes the scratch directory.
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

ulimit -n 8192 2>/dev/null || true

FAILED=()
T0=$SECONDS
for sc in slow readers memory shutdown hostile files trickle slowcap; do
  [[ -n $ONLY && $ONLY != "$sc" ]] && continue
  node "$ROOT/bench/load.mjs" "$sc" --build "$BUILD" --tmp "$TMP" --pidfile "$PIDFILE" "${QUICK[@]}" &
  DRIVER=$!
  wait "$DRIVER"
  rc=$?
  DRIVER=""
  [[ $rc -ne 0 ]] && FAILED+=("$sc")
  rm -rf "${TMP:?}/$sc"
done

echo
echo "== load: $((SECONDS - T0)) s in all; ${#FAILED[@]} scenario(s) with failed checks${FAILED[*]:+: ${FAILED[*]}}"
[[ ${#FAILED[@]} -eq 0 ]]
