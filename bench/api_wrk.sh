#!/usr/bin/env bash
# Throughput of /api/connections against nginx serving the same bytes as a
# static file, both on loopback, measured with wrk (keep-alive, 2 threads,
# 50 connections). Two shapes:
#   a) readers polling at the live end: each connection a named reader whose
#      answers are empty (small documents);
#   b) an anonymous since=0 read of a full store of 10,000 records.
# Prints requests/s of both servers and the ratio stormtap/nginx per shape,
# then the CPU time each server spent per answer in the same runs (its
# processes' user and system time, from /proc, around each wrk run): on two
# cores the load generator takes most of the machine in shape b), so the
# server's own cost is the steadier figure there.
#
#   bench/api_wrk.sh [BUILD_DIR] [SECONDS] [ROUNDS]
# BUILD_DIR (default build) must hold stormtap and stormtap-loggen. With
# ROUNDS above 1 (default 1) each shape runs that many pairs of runs, the
# server that goes first alternating, and the table gives the medians: on a
# shared machine one pair's ratio moves by a tenth either way.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
DURATION=${2:-10}
ROUNDS=${3:-1}
THREADS=2
CONNS=50
RECORDS=10000

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (nginx-light, wrk, curl, python3)" >&2; exit 1; }
done
for bin in stormtap stormtap-loggen; do
  [[ -x $BUILD/$bin ]] || { echo "missing: $BUILD/$bin (build it first)" >&2; exit 1; }
done

TMP=$(mktemp -d /tmp/stormtap-wrk.XXXXXX)
ST_PID=""
NGX_PID=""
cleanup() {
  [[ -n $ST_PID ]] && kill "$ST_PID" 2>/dev/null && wait "$ST_PID" 2>/dev/null || true
  [[ -n $NGX_PID ]] && kill "$NGX_PID" 2>/dev/null && wait "$NGX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Polls a shell condition for up to 20 seconds.
waitUntil() {
  local what=$1; shift
  for _ in $(seq 1 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $what" >&2
  exit 1
}

# --- stormtap on a generated log of RECORDS lines -------------------------
"$BUILD/stormtap-loggen" -count "$RECORDS" -seed 1 -rate 0 -malformed 0 -out "$TMP/access.log" >/dev/null
ST_PORT=$(freePort)
"$BUILD/stormtap" -addr 127.0.0.1 -port "$ST_PORT" -log "$TMP/access.log" -from-start \
  -max-conns "$RECORDS" 2>"$TMP/stormtap.err" &
ST_PID=$!
ST="http://127.0.0.1:$ST_PORT"
storeFull() { curl -sf "$ST/api/stats" | grep -q "\"total\":$RECORDS,"; }
waitUntil "stormtap to read $RECORDS lines" storeFull

# --- nginx on a temporary prefix, serving the captured answers ------------
NGX_DIR=$TMP/nginx
mkdir -p "$NGX_DIR/html/api"
chmod 755 "$TMP" "$NGX_DIR" "$NGX_DIR/html" "$NGX_DIR/html/api"
NGX_PORT=$(freePort)
cat >"$NGX_DIR/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $NGX_DIR/nginx.pid;
error_log $NGX_DIR/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 10000000;
  types { application/json json; }
  default_type application/json;
  server {
    listen 127.0.0.1:$NGX_PORT;
    root $NGX_DIR/html;
    location / { add_header Cache-Control no-store; }
  }
}
CONF

# wrk script: each of the 50 connections is its own named reader. wrk asks
# its threads (not connections) for requests, so each thread cycles through
# CONNS/THREADS names: as many readers as connections, each polling in turn.
cat >"$TMP/poll.lua" <<'LUA'
local counter = 1
function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end
function init(args)
  base = args[1]
  per = tonumber(args[2])
  i = 0
end
function request()
  i = (i % per) + 1
  return wrk.format("GET", base .. "client=bench-" .. tid .. "-" .. i)
end
LUA

# CPU ticks (user + system) of a process and its children so far.
cpuTicks() {
  local pid total=0
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    total=$((total + $(awk '{print $14 + $15}' /proc/"$pid"/stat 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# runWrk SERVER_PID url [script args...] -> "requests/s server-µs-per-answer"
runWrk() {
  local pid=$1 url=$2; shift 2
  local out t0 t1
  t0=$(cpuTicks "$pid")
  if [[ $# -gt 0 ]]; then
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 10s -s "$TMP/poll.lua" "$url" -- "$@")
  else
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 10s "$url")
  fi
  t1=$(cpuTicks "$pid")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk reported errors for $url:" >&2
    echo "$out" >&2
  fi
  local rps requests
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  echo "$rps $(python3 -c "import sys; print(f'{(int(sys.argv[1]) * 1e6 / $(getconf CLK_TCK)) / int(sys.argv[2]):.1f}')" "$((t1 - t0))" "$requests")"
}

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }

# The answers nginx serves, taken with anonymous reads (which move no
# cursor): the full store, and an empty answer at the live end, the same
# document a named reader at the live end gets.
curl -sf "$ST/api/connections?since=0" -o "$NGX_DIR/html/api/full.json"
grep -q "\"count\":$RECORDS," "$NGX_DIR/html/api/full.json" || { echo "full read is not $RECORDS records" >&2; exit 1; }
curl -sf "$ST/api/connections?since=$RECORDS" -o "$NGX_DIR/html/api/poll.json"
chmod 644 "$NGX_DIR"/html/api/*.json

nginx -p "$NGX_DIR" -c "$NGX_DIR/nginx.conf" -e "$NGX_DIR/error.log" &
NGX_PID=$!
NG="http://127.0.0.1:$NGX_PORT"
waitUntil "nginx to answer" curl -sf "$NG/api/poll.json"

FULL_BYTES=$(stat -c %s "$NGX_DIR/html/api/full.json")
POLL_BYTES=$(stat -c %s "$NGX_DIR/html/api/poll.json")
echo "wrk: $THREADS threads, $CONNS connections, ${DURATION}s per run, loopback, keep-alive"

# Shape b first: named readers release what every one of them has read,
# which empties the store.
served() { curl -sf "$ST/api/stats" | sed -n 's/.*"served":\([0-9]*\).*/\1/p'; }
median() { python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.1f}')" "$@"; }

# rounds SHAPE STORMTAP_ARGS... -- NGINX_ARGS...: ROUNDS pairs of runs, the
# first server alternating; sets SHAPE_st, SHAPE_ng (median requests/s) and
# SHAPE_st_cpu, SHAPE_ng_cpu (median µs per answer).
rounds() {
  local shape=$1; shift
  local st_args=() ng_args=()
  while [[ $1 != -- ]]; do st_args+=("$1"); shift; done
  shift
  ng_args=("$@")
  local st_rps=() ng_rps=() st_cpu=() ng_cpu=() r rps cpu
  for ((r = 1; r <= ROUNDS; r++)); do
    local order=(st ng)
    ((r % 2 == 0)) && order=(ng st)
    local who
    for who in "${order[@]}"; do
      if [[ $who == st ]]; then
        read -r rps cpu < <(runWrk "$ST_PID" "${st_args[@]}")
        st_rps+=("$rps"); st_cpu+=("$cpu")
      else
        read -r rps cpu < <(runWrk "$NGX_PID" "${ng_args[@]}")
        ng_rps+=("$rps"); ng_cpu+=("$cpu")
      fi
    done
    if ((ROUNDS > 1)); then
      printf '  %s) round %d: stormtap %s r/s (%s µs/answer), nginx %s r/s (%s µs/answer), ratio %s\n' \
        "$shape" "$r" "${st_rps[-1]}" "${st_cpu[-1]}" "${ng_rps[-1]}" "${ng_cpu[-1]}" "$(ratio "${st_rps[-1]}" "${ng_rps[-1]}")"
    fi
  done
  printf -v "${shape}_st" '%s' "$(median "${st_rps[@]}")"
  printf -v "${shape}_ng" '%s' "$(median "${ng_rps[@]}")"
  printf -v "${shape}_st_cpu" '%s' "$(median "${st_cpu[@]}")"
  printf -v "${shape}_ng_cpu" '%s' "$(median "${ng_cpu[@]}")"
}

served0=$(served)
rounds b "$ST/api/connections?since=0" -- "$NG/api/full.json"
served1=$(served)

rounds a "$ST" "/api/connections?" $((CONNS / THREADS)) -- "$NG" "/api/poll.json?" $((CONNS / THREADS))
clients=$(curl -sf "$ST/api/stats" | sed -n 's/.*"clients":\([0-9]*\).*/\1/p')

((ROUNDS > 1)) && echo "medians of $ROUNDS rounds:"
printf '%-46s %12s %12s %7s\n' "shape" "stormtap r/s" "nginx r/s" "ratio"
printf '%-46s %12s %12s %7s\n' "a) live-end polling, named readers (${POLL_BYTES} B)" "$a_st" "$a_ng" "$(ratio "$a_st" "$a_ng")"
printf '%-46s %12s %12s %7s\n' "b) since=0, $RECORDS records (${FULL_BYTES} B)" "$b_st" "$b_ng" "$(ratio "$b_st" "$b_ng")"
echo
printf '%-46s %12s %12s\n' "server CPU per answer (µs)" "stormtap" "nginx"
printf '%-46s %12s %12s\n' "a) live-end polling" "$a_st_cpu" "$a_ng_cpu"
printf '%-46s %12s %12s\n' "b) since=0" "$b_st_cpu" "$b_ng_cpu"
echo "records served during b): $((served1 - served0)) (full answers: $(((served1 - served0) / RECORDS)))"
echo "named readers registered during a): $clients"
