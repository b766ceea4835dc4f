#!/usr/bin/env bash
# The direction of dependencies between the folders of src/, checked on the
# `#include "..."` lines: a folder includes only itself and the folders below
# it, in the order base < store < ingest < guard < config < api, http
# (those two side by side) < main.cpp, and tighter still:
#   base/    only base/
#   store/   only base/ and store/
#   ingest/  nothing from guard/, config/, api/ or http/
#   guard/   only base/, store/ and guard/
#   config/  nothing from ingest/ at all (the values it reads are its own)
#   bus/     (the NATS bus) only base/, store/, ingest/ and bus/; only
#            main.cpp includes it
# Each offending line is printed as FILE:LINE: TEXT (RULE); exit 1 if any.
#   scripts/check-includes.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The folders each folder may include; a folder not named here (absl/,
# re2/, prometheus/...) is not ours and not checked.
declare -A allowed=(
  [base]="base"
  [store]="base store"
  [ingest]="base store ingest"
  [bus]="base store ingest bus"
  [guard]="base store guard"
  [config]="base store guard config"
  [api]="base store ingest guard config api http"
  [http]="base store ingest guard config api http"
)

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  from=${file#src/}
  from=${from%%/*}
  [[ $from == main.cpp ]] && continue
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
  to=${target%%/*}
  [[ $to == "$target" || -z ${allowed[$to]+x} ]] && continue
  if [[ " ${allowed[$from]} " != *" $to "* ]]; then
    echo "$file:$line: $text ($from/ may include only: ${allowed[$from]})"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src --include='*.h' --include='*.cpp' --include='*.inc')
exit $status
