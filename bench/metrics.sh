#!/usr/bin/env bash
# What -metrics costs ingestion, on one generated combined log:
#   1. In memory, one thread: the per-line hand-off (parse, count, store)
#      without and with the metrics' observer (metrics_bench), CPU time.
#   2. End to end: stormtap reads the log from its start twice, once without
#      and once with -metrics, each run timed until /api/stats counts every
#      line; wall time and the CPU time the server used, and their ratio (the
#      target: within 5 %). The run with -metrics ends with one scrape,
#      checked to count every line.
# Usage: bench/metrics.sh      (BUILD=dir for another build directory,
#                               LINES=n for another line count)
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_targets stormtap stormtap-loggen metrics_bench

bench_workdir metrics

generate_log
echo

# ---- 1. in memory ------------------------------------------------------------
head -n 200000 "$log" >"$work/head.log"
STORMTAP_METRICS_LINES="$work/head.log" "$build/metrics_bench" --benchmark_min_time=1 \
  --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/bench.json" --benchmark_out_format=json \
  >/dev/null 2>&1
python3 - "$work/bench.json" <<'EOF'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
off = runs["BmHandOff"]["cpu_time"]
on = runs["BmHandOffWithMetrics"]["cpu_time"]
print("in memory, one thread, hand-off of the first 200,000 lines (median of 3, CPU time):")
print(f"  without observer  {off:7.1f} ns/line")
print(f"  with metrics      {on:7.1f} ns/line   (+{on - off:.1f} ns, {on / off:.3f}x)")
EOF
echo

# ---- 2. end to end -------------------------------------------------------------
port=$(free_port)
hz=$(getconf CLK_TCK)
cpu_seconds() {  # user + system time of a process, from /proc/PID/stat
  python3 - "$1" "$hz" <<'EOF'
import sys
f = open(f"/proc/{sys.argv[1]}/stat").read()
rest = f[f.rindex(")") + 2:].split()
print(f"{(int(rest[11]) + int(rest[12])) / int(sys.argv[2]):.2f}")
EOF
}

# One run: sets run_wall and run_cpu, in seconds.
run() {
  local want=$1; shift
  local start wall cpu
  start=$(now)
  "$build/stormtap" -from-start -log "$log" -max-conns "$count" -max-mem 0 -min-free 0 \
    -addr 127.0.0.1 -port "$port" "$@" 2>"$work/stormtap.err" &
  server_pid=$!
  wait_for_total "$port" "$want" "$work/stormtap.err"
  wall=$(seconds_since "$start")
  cpu=$(cpu_seconds "$server_pid")
  if [[ " $* " == *" -metrics "* ]]; then
    curl -s --max-time 5 "http://127.0.0.1:$port/metrics" >"$work/metrics.txt"
  fi
  stop_server
  run_wall=$wall
  run_cpu=$cpu
}

run "$count"
off_wall=$run_wall off_cpu=$run_cpu
run "$count" -metrics
on_wall=$run_wall on_cpu=$run_cpu

read_total=$(awk '/^stormtap_lines_read_total/ {print $2}' "$work/metrics.txt")
python3 - "$count" "$off_wall" "$off_cpu" "$on_wall" "$on_cpu" "${read_total:-0}" <<'EOF'
import sys
n = int(sys.argv[1])
off_w, off_c, on_w, on_c = map(float, sys.argv[2:6])
read = float(sys.argv[6])
print("ingestion from the start, one run each (wall: start to last line counted):")
print(f"  without -metrics  wall {off_w:7.3f} s {n / off_w:>12,.0f} lines/s   cpu {off_c:6.2f} s")
print(f"  with -metrics     wall {on_w:7.3f} s {n / on_w:>12,.0f} lines/s   cpu {on_c:6.2f} s")
print(f"  with / without: wall {on_w / off_w:.3f}x, cpu {on_c / off_c:.3f}x (target: at most 1.05x)")
print(f"  /metrics after the run: stormtap_lines_read_total {read:,.0f} of {n:,} lines")
if read != n:
    sys.exit("the scrape does not count every line")
EOF
