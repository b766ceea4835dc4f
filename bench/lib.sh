# Shell helpers shared by the ingestion benchmarks (sourced, not run). The
# sourcing script keeps the server's process id in server_pid, so that its
# own cleanup can stop it.

# A free TCP port on the loopback interface.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

now() { date +%s.%N; }

# The store's "total" in /api/stats on PORT; 0 while it cannot be read. Light
# on purpose (no interpreter per poll).
store_total() {
  local stored
  stored=$(curl -s --max-time 2 "http://127.0.0.1:$1/api/stats" 2>/dev/null |
    grep -o '"total":[0-9]*' | head -n 1 | cut -d: -f2) || stored=0
  echo "${stored:-0}"
}

# Waits until the server on PORT has stored WANT lines; ends the script when
# the server (server_pid) ends first, with its standard error (ERR_FILE), or
# after 600 s.
wait_for_total() {
  local port=$1 want=$2 err_file=$3 seen deadline
  deadline=$(( $(date +%s) + 600 ))
  while :; do
    seen=$(store_total "$port")
    [[ "$seen" -ge "$want" ]] && return 0
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "stormtap ended early:" >&2
      cat "$err_file" >&2
      exit 1
    fi
    if (( $(date +%s) > deadline )); then
      echo "timed out: store.total=$seen of $want" >&2
      exit 1
    fi
    sleep 0.02
  done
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
