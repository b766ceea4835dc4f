#!/usr/bin/env bash
# Access-log parsing throughput.
#   1. In memory, one core: ParseLine + Store::Add against full-submatch RE2
#      over the same lines (parse_bench).
#   2. End to end: stormtap reading a 1,000,000-line combined log from the
#      start until /api/stats counts every line (three runs, the median
#      compared), beside goaccess producing its JSON report of the same file.
# Usage: bench/parse.sh            (BUILD=dir to use another build directory,
#                                   LINES=n for another line count)
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_targets parse_bench stormtap stormtap-loggen

bench_workdir parse

generate_log
echo

# ---- 1. in memory ------------------------------------------------------------
STORMTAP_PARSE_LINES="$log" "$build/parse_bench" --benchmark_format=json \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$work/bench.json" <<'EOF'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def rate(name):
    return runs[name]["items_per_second"]
print("in memory, one thread (CPU time):")
for name, label in (("BmParseLineAdd", "ParseLine + Add"),
                    ("BmParseLine", "ParseLine alone"),
                    ("BmRE2FullSubmatch", "RE2 full submatch")):
    r = rate(name)
    print(f"  {label:<20} {r:>13,.0f} lines/s {1e9 / r:>9.1f} ns/line")
print(f"  ratio ParseLine+Add / RE2 full submatch: {rate('BmParseLineAdd') / rate('BmRE2FullSubmatch'):.2f}x")
EOF
echo

# ---- 2. end to end -------------------------------------------------------------
# stormtap's side lasts well under a second, where a moment of other load on
# the machine weighs much more than on goaccess's half minute: it is run
# three times, each a fresh process, and the median is compared.
stormtap_runs=()
for _ in 1 2 3; do
  port=$(free_port)
  start=$(now)
  "$build/stormtap" -from-start -log "$log" -max-conns 1000000 -addr 127.0.0.1 -port "$port" \
    2>"$work/stormtap.err" &
  server_pid=$!
  wait_for_total "$port" "$count" "$work/stormtap.err"
  stormtap_runs+=("$(seconds_since "$start")")
  stop_server
done

start=$(now)
goaccess "$log" --log-format=COMBINED -o "$work/out.json" </dev/null >/dev/null 2>"$work/goaccess.err"
goaccess_s=$(seconds_since "$start")

python3 - "$count" "$goaccess_s" "${stormtap_runs[@]}" <<'EOF'
import statistics, sys
n, ga = int(sys.argv[1]), float(sys.argv[2])
runs = [float(x) for x in sys.argv[3:]]
st = statistics.median(runs)
print("end to end (wall time, start to last line counted):")
print(f"  stormtap -from-start  {st:8.3f} s  {n / st:>13,.0f} lines/s"
      f"  (median of {', '.join(f'{r:.3f}' for r in runs)} s)")
print(f"  goaccess -o json      {ga:8.3f} s  {n / ga:>13,.0f} lines/s")
print(f"  ratio goaccess / stormtap time: {ga / st:.2f}x")
EOF
