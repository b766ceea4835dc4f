#!/usr/bin/env bash
# What the filters of /api/connections cost, in one run: a since=0 read of a
# full store of 50,000 records, unfiltered and with filters that keep 1 % and
# 50 % of them (attributes only), one that keeps about 50 % by path prefix
# (which reads each candidate's path), and the same unfiltered read in the
# public view (-public, a second server on the same log); answers per
# second with wrk (keep-alive, 2 threads, 4 connections) and the bytes of
# each answer. Then the memory per buffered record of this build beside
# another one's (OTHER_BUILD, default /work/main/build), from
# stormtap-memprobe.
#
#   bench/filters.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
DURATION=${2:-5}
OTHER_BUILD=${OTHER_BUILD:-/work/main/build}
RECORDS=50000

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x $BUILD/stormtap ]] || { echo "missing: $BUILD/stormtap (build it first)" >&2; exit 1; }

TMP=$(mktemp -d /tmp/stormtap-filters.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# 50,000 combined-format lines: status 500 on every 100th (1 %), GET on every
# other one (50 %), the path under /api/ on every other one but shifted.
python3 - "$TMP/access.log" "$RECORDS" <<'PY'
import sys
out, n = sys.argv[1], int(sys.argv[2])
uas = ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36',
       'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0',
       'Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)', 'curl/8.5.0']
with open(out, 'w') as f:
    for i in range(n):
        status = 500 if i % 100 == 7 else (200 if i % 3 else 304)
        method = 'GET' if i % 2 == 0 else 'POST'
        path = ('/api/v1/items/%d?page=2' % i) if (i // 2) % 2 == 0 else ('/static/app.%d.js' % (i % 97))
        ip = '203.0.%d.%d' % ((i >> 8) & 255, i & 255) if i % 4 else '2001:db8:%x::%x' % (i % 4096, i)
        f.write('%s - - [14/Jun/2025:10:%02d:%02d +0000] "%s %s HTTP/1.1" %d %d "https://example.com/" "%s"\n'
                % (ip, (i // 60) % 60, i % 60, method, path, status, 500 + i % 9000, uas[i % len(uas)]))
PY

start() {  # start NAME ARGS... -> sets NAME_URL
  local name=$1; shift
  local port; port=$(freePort)
  "$BUILD/stormtap" -addr 127.0.0.1 -port "$port" -log "$TMP/access.log" -from-start \
    -max-conns "$RECORDS" -max-mem 1024 "$@" 2>"$TMP/$name.err" &
  PIDS+=($!)
  printf -v "${name}_URL" 'http://127.0.0.1:%s' "$port"
  local url="http://127.0.0.1:$port"
  for _ in $(seq 1 300); do
    if curl -sf "$url/api/stats" | grep -q "\"total\":$RECORDS,"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $name to read $RECORDS lines" >&2
  exit 1
}
start full
start public -public

echo "wrk: 2 threads, 4 connections, ${DURATION}s per run, loopback, keep-alive; since=0 over $RECORDS records"
printf '%-34s %9s %10s %12s %8s\n' "read" "records" "bytes" "answers/s" "ratio"
base_rps=""
run() {  # run LABEL URL
  local label=$1 url=$2
  local body count bytes out rps
  body=$(curl -sf "$url")
  count=$(sed -n 's/.*"count":\([0-9]*\).*/\1/p' <<<"$body")
  bytes=${#body}
  out=$(wrk -t2 -c4 -d"${DURATION}s" --timeout 20s "$url")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "wrk reported errors for $url" >&2; echo "$out" >&2; fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  [[ -z $base_rps ]] && base_rps=$rps
  printf '%-34s %9s %10s %12s %8s\n' "$label" "$count" "$bytes" "$rps" \
    "$(python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$rps" "$base_rps")"
}
run "unfiltered" "$full_URL/api/connections?since=0"
run "status=5xx (1 %)" "$full_URL/api/connections?since=0&status=5xx"
run "method=GET (50 %)" "$full_URL/api/connections?since=0&method=GET"
run "path=/api/ (50 %, reads the path)" "$full_URL/api/connections?since=0&path=/api/"
run "public view, unfiltered" "$public_URL/api/connections?since=0"
run "public view, status=5xx (1 %)" "$public_URL/api/connections?since=0&status=5xx"

echo "== memory per buffered record ($RECORDS records)"
per_record() {  # per_record BUILD_DIR
  "$1/stormtap-memprobe" "$RECORDS" | awk '/^whole store per connection/ {print $5}'
}
if [[ -x $BUILD/stormtap-memprobe ]]; then
  mine=$(per_record "$BUILD")
  echo "this build:  $mine bytes per record"
  if [[ -x $OTHER_BUILD/stormtap-memprobe ]]; then
    other=$(per_record "$OTHER_BUILD")
    echo "$OTHER_BUILD: $other bytes per record"
    echo "difference:  $((mine - other)) bytes per record (goal: at most 24)"
  fi
else
  echo "missing: $BUILD/stormtap-memprobe (cmake --build $BUILD --target stormtap-memprobe)"
fi
