#!/usr/bin/env bash
# Starts the demo traffic generator on a fresh log and stormtap following it.
# Ctrl-C stops both.
set -euo pipefail
build=${1:-build} dir=${2:-demo} port=${3:-8080} rate=${4:-20}
mkdir -p "$dir"
log="$dir/access.log"
: > "$log"
# A small geolocation database placing the generator's addresses in real cities.
perl "$(dirname "$0")/../tools/make-geoip-db.pl" -demo "$dir/geoip.mmdb"
"$build/stormtap-loggen" -rate "$rate" -out "$log" &
gen=$!
trap 'kill $gen 2>/dev/null || true' EXIT
echo "demo: generator writes $rate lines/s to $log" >&2
echo "demo: open http://localhost:$port/ (every connection, labels may overlap at this rate)" >&2
echo "demo:   or http://localhost:$port/?wall=1 (the readable view: fewer labels, larger display)" >&2
echo "demo: about 1 line in 500 is malformed on purpose; stormtap logs the first five and every thousandth as \"[parse] línea no reconocida\"" >&2
# The log was emptied above, so reading it from the start shows every line.
"$build/stormtap" -log "$log" -port "$port" -from-start -geoip "$dir/geoip.mmdb"
