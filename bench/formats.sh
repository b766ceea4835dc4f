#!/usr/bin/env bash
# Log formats: throughput of each format on the same log, beside GoAccess.
#   1. In memory, one core (formats_bench): combined through the classic
#      scanner and through the format compiler, a custom nginx format of 12
#      fields, nginx-style JSON lines.
#   2. End to end: stormtap reading the same log written in each of those
#      formats from the start until /api/stats counts every line (five runs
#      each, the median compared; with the default store, then keeping every
#      record), beside goaccess with the same --log-format on the same file.
# Usage: bench/formats.sh          (BUILD=dir another build directory,
#                                   LINES=n another line count)
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_targets formats_bench stormtap stormtap-loggen

bench_workdir formats

generate_log
echo

# ---- 1. in memory ------------------------------------------------------------
STORMTAP_PARSE_LINES="$log" "$build/formats_bench" --benchmark_format=json \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$work/bench.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
rate = lambda n: runs[n]["items_per_second"]
print("in memory, one thread (CPU time):")
for name, label, goal in (("BmCombinedClassic", "combined, classic scanner", None),
                          ("BmCombinedCompiled", "combined, compiled string", None),
                          ("BmCustom12", "nginx string, 12 fields", 2e6),
                          ("BmJson", "JSON lines", 1e6)):
    r = rate(name)
    g = f"  (goal {goal / 1e6:.0f} M/s)" if goal else ""
    print(f"  {label:<27} {r:>13,.0f} lines/s {1e9 / r:>8.1f} ns/line{g}")
print(f"  compiled / classic combined: {rate('BmCombinedCompiled') / rate('BmCombinedClassic'):.2f}x"
      " (combined and common keep the classic scanner)")
PY
echo

# ---- 2. end to end -------------------------------------------------------------
# The same lines in the other formats.
custom="$work/custom.log"
jsonl="$work/json.log"
python3 - "$log" "$custom" "$jsonl" <<'PY'
import json, re, sys
line_re = re.compile(r'^(\S+) \S+ \S+ \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\S+) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"')
with open(sys.argv[1], encoding="latin-1") as src, open(sys.argv[2], "w", encoding="latin-1") as c, \
     open(sys.argv[3], "w", encoding="latin-1") as j:
    for n, line in enumerate(src):
        line = line.rstrip("\n")
        m = line_re.match(line)
        if not m:
            continue
        c.write(f"{line} site{n % 7}.example 0.0{n % 90:02d} 0.010 443\n")
        ip, t, req, st, size, ref, ua = m.groups()
        j.write(json.dumps({"time_local": t, "remote_addr": ip, "request": req, "status": st,
                            "body_bytes_sent": size, "http_referer": ref, "http_user_agent": ua,
                            "host": f"site{n % 7}.example", "request_time": f"0.0{n % 90:02d}"},
                           ensure_ascii=False, separators=(",", ":")) + "\n")
PY

custom_format='$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent "$http_referer" "$http_user_agent" $host $request_time $upstream_response_time $server_port'
ga_custom='%h %^ %e [%d:%t %^] "%r" %s %b "%R" "%u" %v %T %^ %^'
ga_json='{"time_local":"%d:%t %^","remote_addr":"%h","request":"%r","status":"%s","body_bytes_sent":"%b","http_referer":"%R","http_user_agent":"%u","host":"%v","request_time":"%T"}'

# stormtap FILE FORMAT [OPTION...]: five fresh processes; prints each run's
# seconds.
stormtap_runs() {
  local file=$1 format=$2 want
  shift 2
  want=$(wc -l <"$file")
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    start=$(now)
    "$build/stormtap" -from-start -log "$file" -log-format "$format" "$@" \
      -addr 127.0.0.1 -port "$port" -no-web 2>"$work/stormtap.err" &
    server_pid=$!
    wait_for_total "$port" "$want" "$work/stormtap.err"
    seconds_since "$start"
    stop_server
  done
}

# goaccess FILE ARGS...: one run, its seconds.
goaccess_run() {
  local file=$1
  shift
  start=$(now)
  goaccess "$file" "$@" -o "$work/out.json" </dev/null >/dev/null 2>"$work/goaccess.err" ||
    { echo "goaccess failed:" >&2; cat "$work/goaccess.err" >&2; exit 1; }
  seconds_since "$start"
  # The lines it took as valid, to show that its format read them.
  python3 -c 'import json, sys; g = json.load(open(sys.argv[1]))["general"]; print(g["valid_requests"])' \
    "$work/out.json" >"$work/ga_valid"
}

echo "end to end (wall time, start to last line counted; stormtap: median of five),"
echo "stormtap with its default store (the newest 50,000 records kept) and with"
echo "-max-conns 1000000 (every record kept, up to -max-mem 256):"
for case in combined custom json; do
  case $case in
    combined)
      file=$log; format=combined
      ga=$(goaccess_run "$file" --log-format=COMBINED) ;;
    custom)
      file=$custom; format=$custom_format
      ga=$(goaccess_run "$file" --log-format="$ga_custom" --date-format=%d/%b/%Y --time-format=%T) ;;
    json)
      file=$jsonl; format=json
      ga=$(goaccess_run "$file" --log-format="$ga_json" --date-format=%d/%b/%Y --time-format=%T) ;;
  esac
  mapfile -t runs < <(stormtap_runs "$file" "$format")
  mapfile -t held < <(stormtap_runs "$file" "$format" -max-conns 1000000)
  python3 - "$case" "$(wc -l <"$file")" "$ga" "$(cat "$work/ga_valid")" "${#runs[@]}" \
    "${runs[@]}" "${held[@]}" <<'PY'
import statistics, sys
name, n, ga, valid, k = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
values = [float(x) for x in sys.argv[6:]]
print(f"  {name:<9} goaccess {ga:7.3f} s {n / ga:>12,.0f} lines/s"
      f"  (goaccess valid lines: {valid:,})")
for label, runs in (("stormtap", values[:k]), ("all kept", values[k:])):
    st = statistics.median(runs)
    print(f"  {'':<9} {label} {st:7.3f} s {n / st:>12,.0f} lines/s   ratio {ga / st:5.1f}x"
          f" (runs {', '.join(f'{r:.3f}' for r in runs)})")
PY
done
