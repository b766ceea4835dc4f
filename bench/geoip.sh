#!/usr/bin/env bash
# Ingestion with geolocation against without: stormtap reads the same
# generated combined log from the start, once without -geoip and once with a
# City database covering every address of the log (the demo database, built by
# tools/make-geoip-db.pl), each until /api/stats counts every line. Prints
# both rates, their ratio (goal: at least 0.7x) and the address cache's hit
# rate.
# Usage: bench/geoip.sh            (BUILD=dir to use another build directory,
#                                   LINES=n for another line count)
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_targets stormtap stormtap-loggen

bench_workdir geoip

generate_log
cat "$log" >/dev/null  # both runs read it from the page cache
db="$work/demo.mmdb"
perl "$root/tools/make-geoip-db.pl" -demo "$db"
printf 'database: %s bytes (tools/make-geoip-db.pl -demo)\n\n' "$(stat -c %s "$db")"

port=$(free_port)
stats() { curl -s --max-time 2 "http://127.0.0.1:$port/api/stats" 2>/dev/null || true; }

# Runs stormtap with the given extra options until every line is counted;
# leaves the seconds it took in $work/seconds and the last /api/stats in
# $work/stats.json.
run() {
  local start
  start=$(now)
  "$build/stormtap" -from-start -log "$log" -max-conns "$count" -addr 127.0.0.1 -port "$port" \
    "$@" 2>"$work/stormtap.err" &
  server_pid=$!
  wait_for_total "$port" "$count" "$work/stormtap.err"
  seconds_since "$start" >"$work/seconds"
  stats >"$work/stats.json"
  stop_server
}

run
plain_s=$(cat "$work/seconds")
run -geoip "$db"
geo_s=$(cat "$work/seconds")

python3 - "$count" "$plain_s" "$geo_s" "$work/stats.json" <<'EOF'
import json, sys
n, plain, geo = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
g = json.load(open(sys.argv[4]))["geoip"]
print("ingestion from the start (wall time, start to last line counted):")
print(f"  without -geoip  {plain:8.3f} s  {n / plain:>13,.0f} lines/s")
print(f"  with -geoip     {geo:8.3f} s  {n / geo:>13,.0f} lines/s")
print(f"  ratio with / without: {plain / geo:.2f}x (goal: at least 0.70x)")
hits = g["cache_hits"] / g["lookups"] if g["lookups"] else 0
print(f"address cache: {g['lookups']:,} lookups, {g['cache_hits']:,} hits "
      f"({hits:.1%}), {g['not_found']:,} not found")
EOF
