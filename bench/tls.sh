#!/usr/bin/env bash
# HTTPS against nginx serving the same bytes over TLS with the same
# certificate, both on loopback, measured with wrk (keep-alive, 2 threads,
# 50 connections), and a testssl.sh scan of stormtap's listener.
#   a) a small answer: /api/connections at the live end (an empty document);
#   b) the since=0 answer of a store of 10,000 records;
#   c) the same read in the public view (a public reader's token), beside
#      the full view of b).
# stormtap runs with -auth-file, and wrk sends the bearer token, so the
# figures include the token check. Prints requests/s of both and the ratio
# stormtap/nginx (for c, public/full); then, unless SKIP_TESTSSL=1, the findings testssl.sh rates
# LOW or above (it takes a few minutes).
#
#   bench/tls.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
DURATION=${2:-10}
THREADS=2
CONNS=50
RECORDS=10000
TOKEN=bench-token-0123456789abcdef
PUBLIC_TOKEN=bench-public-0123456789abcdef

for tool in wrk nginx curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
for bin in stormtap stormtap-loggen; do
  [[ -x $BUILD/$bin ]] || { echo "missing: $BUILD/$bin (build it first)" >&2; exit 1; }
done

TMP=$(mktemp -d /tmp/stormtap-tls.XXXXXX)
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
waitUntil() {
  local what=$1; shift
  for _ in $(seq 1 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $what" >&2
  exit 1
}

# --- a test CA and a certificate for 127.0.0.1 -------------------------------
cd "$TMP"
# Shaped like a real site's, so that testssl.sh judges the server rather than
# the test certificate: a CA it is told to trust, a certificate valid for 90
# days that names where its revocation list would be (on loopback; testssl.sh
# fetches nothing without --phone-out).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
  -out ca.pem -days 400 -subj "/CN=stormtap bench CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key \
  -out srv.csr -subj /CN=localhost 2>/dev/null
cat >san.ext <<'EXT'
subjectAltName=IP:127.0.0.1,DNS:localhost
crlDistributionPoints=URI:http://127.0.0.1/stormtap-bench-ca.crl
EXT
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem \
  -days 90 -extfile san.ext 2>/dev/null
printf 'bench full %s\nkiosk public %s\n' "$TOKEN" "$PUBLIC_TOKEN" >tokens

# --- stormtap over TLS on a generated log --------------------------------------
"$BUILD/stormtap-loggen" -count "$RECORDS" -seed 1 -rate 0 -malformed 0 -out access.log >/dev/null
ST_PORT=$(freePort)
"$BUILD/stormtap" -addr 127.0.0.1 -port "$ST_PORT" -log access.log -from-start \
  -max-conns "$RECORDS" -tls-cert srv.pem -tls-key srv.key -auth-file tokens 2>stormtap.err &
ST_PID=$!
ST="https://127.0.0.1:$ST_PORT"
CURL=(curl -sf --cacert ca.pem -H "Authorization: Bearer $TOKEN")
storeFull() { "${CURL[@]}" "$ST/api/stats" | grep -q "\"total\":$RECORDS,"; }
waitUntil "stormtap to read $RECORDS lines" storeFull

# --- nginx over TLS, serving the captured answers ------------------------------
mkdir -p nginx/html/api
chmod 755 "$TMP" nginx nginx/html nginx/html/api
"${CURL[@]}" "$ST/api/connections?since=0" -o nginx/html/api/full.json
"${CURL[@]}" "$ST/api/connections?since=$RECORDS" -o nginx/html/api/poll.json
chmod 644 nginx/html/api/*.json
NGX_PORT=$(freePort)
cat >nginx/nginx.conf <<CONF
worker_processes 2;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 10000000;
  types { application/json json; }
  default_type application/json;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  server {
    listen 127.0.0.1:$NGX_PORT ssl;
    ssl_certificate $TMP/srv.pem;
    ssl_certificate_key $TMP/srv.key;
    root $TMP/nginx/html;
    location / { add_header Cache-Control no-store; }
  }
}
CONF
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -e "$TMP/nginx/error.log" &
NGX_PID=$!
NG="https://127.0.0.1:$NGX_PORT"
waitUntil "nginx to answer" curl -sf --cacert ca.pem "$NG/api/poll.json"

runWrk() {  # runWrk URL [TOKEN]
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 10s -H "Authorization: Bearer ${2:-$TOKEN}" "$1")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk reported errors for $1:" >&2
    echo "$out" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }

echo "wrk over TLS: $THREADS threads, $CONNS connections, ${DURATION}s per run, loopback, keep-alive"
printf '%-34s %12s %12s %7s\n' shape stormtap nginx ratio
a_st=$(runWrk "$ST/api/connections?since=$RECORDS")
a_ng=$(runWrk "$NG/api/poll.json")
printf '%-34s %12s %12s %7s\n' "a) small answer ($(stat -c %s nginx/html/api/poll.json) B)" "$a_st" "$a_ng" "$(ratio "$a_st" "$a_ng")"
b_st=$(runWrk "$ST/api/connections?since=0")
b_ng=$(runWrk "$NG/api/full.json")
printf '%-34s %12s %12s %7s\n' "b) since=0 ($(stat -c %s nginx/html/api/full.json) B)" "$b_st" "$b_ng" "$(ratio "$b_st" "$b_ng")"
c_bytes=$(curl -sf --cacert ca.pem -H "Authorization: Bearer $PUBLIC_TOKEN" "$ST/api/connections?since=0" | wc -c)
c_st=$(runWrk "$ST/api/connections?since=0" "$PUBLIC_TOKEN")
printf '%-34s %12s %12s %7s\n' "c) public view ($c_bytes B)" "$c_st" "full: $b_st" "$(ratio "$c_st" "$b_st")"

if [[ ${SKIP_TESTSSL:-0} != 1 ]]; then
  command -v testssl >/dev/null || { echo "missing: testssl (Debian's testssl.sh)" >&2; exit 1; }
  echo
  echo "testssl.sh against stormtap (findings rated LOW or above):"
  testssl --quiet --color 0 --warnings off --severity LOW --add-ca "$TMP/ca.pem" \
    --jsonfile "$TMP/testssl.json" \
    "127.0.0.1:$ST_PORT" >"$TMP/testssl.txt" 2>&1 || true
  python3 - "$TMP/testssl.json" <<'PY'
import json, sys
findings = json.load(open(sys.argv[1]))
order = ["LOW", "MEDIUM", "HIGH", "CRITICAL"]
shown = [f for f in findings if f.get("severity") in order]
for f in sorted(shown, key=lambda f: -order.index(f["severity"])):
    print(f'  {f["severity"]:8} {f["id"]}: {f["finding"]}')
bad = [f for f in shown if f["severity"] in ("HIGH", "CRITICAL")]
print(f'  {len(shown)} findings, {len(bad)} rated HIGH or CRITICAL')
PY
fi
