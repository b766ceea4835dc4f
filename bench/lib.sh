# Shell helpers shared by the ingestion benchmarks (sourced, not run, after
# `set -euo pipefail`). Sourcing sets root (the repository), build (BUILD, or
# build/) and lines (LINES, or 1,000,000: the generated log's length). The
# sourcing script keeps the server's process id in server_pid, so that
# bench_workdir's cleanup at exit can stop it.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
lines=${LINES:-1000000}
server_pid=""

# Configures the Release build in $build and builds the given targets (JOBS
# at a time, 2 unless set).
build_targets() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target "$@" -j "${JOBS:-2}" >/dev/null
}

# Makes the scratch directory $work (/tmp/stormtap-NAME-bench.*); at exit the
# server, if one still runs, is stopped and the directory removed.
bench_workdir() {
  work=$(mktemp -d "/tmp/stormtap-$1-bench.XXXXXX")
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Writes the benchmark's combined log of $lines lines to $log
# ($work/access.log), sets count to its line count and prints one line on it.
generate_log() {
  log="$work/access.log"
  "$build/stormtap-loggen" -count "$lines" -seed 1 -rate 0 -malformed 0 -out "$log"
  count=$(wc -l <"$log")
  printf 'log: %s lines, %s bytes (stormtap-loggen -seed 1 -malformed 0)\n' \
    "$count" "$(stat -c %s "$log")"
}

# A free TCP port on the loopback interface.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

now() { date +%s.%N; }

# Waits until the server on PORT has stored WANT lines; ends the script when
# the server (server_pid) ends first, with its standard error (ERR_FILE), or
# after 600 s. One process polls /api/stats every 10 ms over one kept-alive
# connection, so that the waiting itself takes next to no processor from the
# server it measures (a process started per poll would).
wait_for_total() {
  local port=$1 want=$2 err_file=$3
  if ! python3 - "$port" "$want" "$server_pid" <<'PY'
import http.client, json, os, sys, time
port, want, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
deadline = time.monotonic() + 600
conn = None
while True:
    try:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        conn.request("GET", "/api/stats")
        seen = json.loads(conn.getresponse().read())["store"]["total"]
        if seen >= want:
            sys.exit(0)
    except (OSError, ValueError, KeyError, http.client.HTTPException):
        conn = None
        seen = 0
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit(3)
    if time.monotonic() > deadline:
        print(f"timed out: store.total={seen} of {want}", file=sys.stderr)
        sys.exit(1)
    time.sleep(0.01)
PY
  then
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "stormtap ended early:" >&2
      cat "$err_file" >&2
    fi
    exit 1
  fi
}

# Seconds since START (a value of now), with three decimals.
seconds_since() {
  python3 -c "print(f'{$(now) - $1:.3f}')"
}

# Stops the server and forgets it.
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
