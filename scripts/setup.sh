#!/usr/bin/env bash
# Installs the Debian packages that building and testing stormtap need, when
# they are missing. Idempotent and quiet when everything is already there.
#   scripts/setup.sh          build + test dependencies
#   scripts/setup.sh bench    also the peers the benchmarks compare against
set -euo pipefail

pkgs=(g++ cmake ninja-build pkg-config make
      libboost1.81-dev libre2-dev libabsl-dev libjemalloc-dev libicu-dev
      libmaxminddb-dev libmaxmind-db-writer-perl tzdata
      libgtest-dev libgmock-dev libbenchmark-dev
      clang clang-format clang-tidy libclang-rt-14-dev
      chromium nodejs npm python3 procps
      nginx-light logrotate rsyslog man-db dpkg-dev lintian
      prometheus-cpp-dev prometheus)
if [ "${1:-}" = bench ]; then
  pkgs+=(wrk goaccess)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from outside Debian (then npm is already on PATH).
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
