#!/usr/bin/env bash
# Installs the Debian packages a task needs, when they are missing.
# Idempotent: says so in one line when everything is already there.
#   scripts/setup.sh           what building and every test need (make test)
#   scripts/setup.sh run       what building and running the demo need (make run)
#   scripts/setup.sh package   what building the Debian package needs (make package)
#   scripts/setup.sh bench     the test set and the peers the benchmarks compare against
# apt's own output shows; a package manager busy elsewhere is waited for (up
# to 10 minutes) instead of failing.
set -euo pipefail
mode=${1:-test}

# Building stormtap: compiler, CMake, Ninja and the libraries it links (the
# page is put together by CMake itself).
build=(g++ cmake ninja-build pkg-config make
       libboost1.81-dev libre2-dev libabsl-dev libjemalloc-dev
       libmaxminddb-dev prometheus-cpp-dev libsimdjson-dev zlib1g-dev
       libssl-dev libnats-dev)
case "$mode" in
  run)
    # The demo's geolocation database is written by the format's own writer.
    pkgs=("${build[@]}" perl libmaxmind-db-writer-perl) ;;
  package)
    # dpkg-shlibdeps (dpkg-dev) and file give the package its dependencies.
    pkgs=("${build[@]}" dpkg-dev file) ;;
  test|bench)
    pkgs=("${build[@]}" libicu-dev libmaxmind-db-writer-perl tzdata
          libgtest-dev libgmock-dev libbenchmark-dev
          clang clang-format clang-tidy libclang-rt-14-dev
          chromium nodejs npm python3 procps systemd
          nginx-light logrotate rsyslog man-db dpkg-dev file lintian
          prometheus testssl.sh nats-server)
    if [ "$mode" = bench ]; then pkgs+=(wrk goaccess stress-ng); fi ;;
  *)
    echo "usage: scripts/setup.sh [run|package|test|bench]" >&2
    exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from outside Debian (then npm is already on PATH).
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]+"${missing[@]}"}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup ($mode): every package is installed" >&2
  exit 0
fi
echo "setup ($mode): installing ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
apt=($SUDO apt-get -q -o DPkg::Lock::Timeout=600)
echo "setup ($mode): apt-get update" >&2
"${apt[@]}" update
echo "setup ($mode): apt-get install" >&2
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
