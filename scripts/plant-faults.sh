#!/usr/bin/env bash
# Plants small faults in a scratch copy of the tree, one at a time, and tells
# which of them the tests catch: for each fault it replaces one snippet of
# one file, rebuilds, runs the fault's test command, and puts the snippet
# back. The real tree is only read; everything happens in a temporary copy.
# Slow (an incremental build and a test run per fault), so not part of
# `make test`: run it after large changes to see that the tests still catch
# what they should.
#
#   scripts/plant-faults.sh [-l LIST] [-j JOBS] [-t SECONDS] [-k] [-n] [-B] [NAME...]
#
#   -l LIST     the fault list (default scripts/faults.list; its header says
#               how a fault is written)
#   -j JOBS     build jobs (default 2)
#   -t SECONDS  time limit of one test command (default 900); a test command
#               that runs out of time counts as catching the fault
#   -k          keep the scratch copy and the logs (their path is printed)
#   -n          only check the list: every snippet must occur exactly once in
#               today's tree; nothing is built
#   -B          skip the baseline run of each test command on the unchanged
#               copy (by default a command that fails there is not used)
#   NAME...     only these faults (default: every fault of the list)
#
# The copy holds the files git tracks or would track (uncommitted changes
# included, ignored files such as build/ left out) and uses the tree's
# node_modules. Test commands run from the copy's root with BUILD,
# STORMTAP_BIN and STORMTAP_BUILD pointing at the copy's build.
# The table goes to standard output, progress to standard error. Exit status
# 0 when every planted fault was caught, 1 when some was missed, 2 on errors
# (a bad list, a snippet that is not found once, a build that fails without
# any fault).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
list=$root/scripts/faults.list
jobs=2
limit=900
keep=false
check_only=false
baseline=true

usage() { sed -n '10,24p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "l:j:t:knBh" opt; do
  case $opt in
    l) list=$(realpath "$OPTARG") ;;
    j) jobs=$OPTARG ;;
    t) limit=$OPTARG ;;
    k) keep=true ;;
    n) check_only=true ;;
    B) baseline=false ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ -f "$list" ] || { echo "plant-faults: no fault list $list" >&2; exit 2; }

say() { echo "plant-faults: $*" >&2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plant-faults.XXXXXX")
cleanup() {
  if $keep; then say "kept $work (copy in src/, logs in logs/)"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work/faults" "$work/logs"

# The list becomes one directory per fault: name, about, path, test, find,
# replace (find and replace exactly as written, without a final newline).
python3 - "$list" "$work/faults" "$@" <<'PY' || exit 2
import os, sys
src, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
faults, cur, block = [], None, None
def fail(n, msg):
    sys.exit(f"plant-faults: {src}:{n}: {msg}")
for n, line in enumerate(open(src, encoding="utf-8").read().split("\n"), 1):
    if block is not None and line not in ("replace", "end"):
        cur[block].append(line)
        continue
    if block is None and (not line.strip() or line.lstrip().startswith("#")):
        continue
    key, _, val = line.partition(" ")
    if key == "fault":
        if cur is not None: fail(n, f"fault {cur['name']} lacks its end line")
        cur = {"name": val.strip(), "line": n}
    elif cur is None:
        fail(n, f"{key!r} outside a fault")
    elif key in ("about", "path", "test"):
        cur[key] = val.strip()
    elif key == "find" and not val:
        cur["find"], block = [], "find"
    elif key == "replace" and block == "find":
        cur["replace"], block = [], "replace"
    elif key == "end" and block == "replace":
        for k in ("path", "test"):
            if k not in cur: fail(cur["line"], f"fault {cur['name']} has no {k}")
        if not "".join(cur["find"]).strip(): fail(cur["line"], f"fault {cur['name']} finds nothing")
        faults.append(cur)
        cur, block = None, None
    else:
        fail(n, f"unexpected {line!r}")
if cur is not None: fail(cur["line"], f"fault {cur['name']} is not finished")
names = [f["name"] for f in faults]
dups = {x for x in names if names.count(x) > 1}
if dups: sys.exit(f"plant-faults: names used twice: {' '.join(sorted(dups))}")
unknown = [w for w in wanted if w not in names]
if unknown: sys.exit(f"plant-faults: no such fault: {' '.join(unknown)}")
chosen = [f for f in faults if not wanted or f["name"] in wanted]
for i, f in enumerate(chosen):
    d = os.path.join(out, f"{i:03d}")
    os.makedirs(d)
    for k in ("name", "about", "path", "test"):
        open(os.path.join(d, k), "w", encoding="utf-8").write(f.get(k, ""))
    for k in ("find", "replace"):
        open(os.path.join(d, k), "w", encoding="utf-8").write("\n".join(f[k]))
PY

# Replaces the fault's snippet in FILE (it must occur exactly once); prints
# how often it was found and fails unless that is once.
plant() {  # fault-dir file
  python3 - "$1/find" "$1/replace" "$2" <<'PY'
import sys
find = open(sys.argv[1], encoding="utf-8").read()
repl = open(sys.argv[2], encoding="utf-8").read()
text = open(sys.argv[3], encoding="utf-8").read()
n = text.count(find)
if n != 1:
    sys.exit(f"found {n} times")
open(sys.argv[3], "w", encoding="utf-8").write(text.replace(find, repl))
PY
}

faults=("$work"/faults/*)
[ -d "${faults[0]}" ] || { say "no faults to plant"; exit 2; }

if $check_only; then
  bad=0
  for d in "${faults[@]}"; do
    name=$(<"$d/name") path=$(<"$d/path")
    cp "$root/$path" "$work/probe" 2>/dev/null || { echo "$name: no file $path"; bad=1; continue; }
    if err=$(plant "$d" "$work/probe" 2>&1); then echo "$name: ok"; else echo "$name: $path: snippet $err"; bad=1; fi
  done
  exit $((bad * 2))
fi

# The scratch copy: what git tracks or would track, as it is on disk now.
src=$work/src
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$src"
[ -d "$root/node_modules" ] && ln -s "$root/node_modules" "$src/node_modules"
build=$src/build
export BUILD=$build STORMTAP_BIN=$build/stormtap STORMTAP_BUILD=$build

say "building the unchanged copy in $build (-j$jobs)"
if ! { cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTORMTAP_BENCH=OFF &&
       cmake --build "$build" -j "$jobs"; } >"$work/logs/build-base.log" 2>&1; then
  tail -20 "$work/logs/build-base.log" >&2
  say "the unchanged copy does not build"
  exit 2
fi

# Runs a test command in the copy; its output goes to the log given.
run_tests() {  # command log
  (cd "$src" && timeout -k 10 "$limit" bash -c "$1") >"$2" 2>&1
}

# The first failing test a log names (GoogleTest, ctest or node:test), else "-".
first_failure() {  # log
  local f
  f=$(grep -m1 -E '^\[  FAILED  \] [A-Za-z_]' "$1" | sed -E 's/^\[  FAILED  \] ([^ ]+).*/\1/') || true
  [ -n "$f" ] || f=$(grep -m1 -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$1" |
      sed -E 's/^[[:space:]]*[0-9]+ - ([^ ]+).*/\1/') || true
  [ -n "$f" ] || f=$(grep -m1 -E '^not ok [0-9]+ - ' "$1" | sed -E 's/^not ok [0-9]+ - //') || true
  [ -n "$f" ] || f=$(grep -m1 -E '^[[:space:]]+not ok [0-9]+ - ' "$1" | sed -E 's/^[[:space:]]*not ok [0-9]+ - //') || true
  echo "${f:--}"
}

declare -A base_ok=()
if $baseline; then
  i=0
  for d in "${faults[@]}"; do
    t=$(<"$d/test")
    [ -n "${base_ok[$t]+x}" ] && continue
    i=$((i + 1))
    say "baseline: $t"
    if run_tests "$t" "$work/logs/baseline-$i.log"; then
      base_ok[$t]=yes
    else
      base_ok[$t]=no
      say "  fails without any fault ($(first_failure "$work/logs/baseline-$i.log")); its faults are not planted"
    fi
  done
fi

rows=()
caught=0 missed=0 other=0
missed_names=()
for d in "${faults[@]}"; do
  name=$(<"$d/name") path=$(<"$d/path") t=$(<"$d/test")
  file=$src/$path
  log=$work/logs/$name.log
  start=$SECONDS
  by=-
  if [ "${base_ok[$t]:-yes}" = no ]; then
    result="skipped (test fails unchanged)"
    other=$((other + 1))
  elif [ ! -f "$file" ]; then
    result="stale (no $path)"
    other=$((other + 1))
  else
    cp "$file" "$work/original"
    if ! err=$(plant "$d" "$file" 2>&1); then
      result="stale (snippet $err)"
      other=$((other + 1))
    else
      say "$name: planted in $path; building"
      if ! cmake --build "$build" -j "$jobs" >"$log" 2>&1; then
        result="no build"
        other=$((other + 1))
      else
        say "$name: running $t"
        set +e
        run_tests "$t" "$log.tests"
        rc=$?
        set -e
        cat "$log.tests" >>"$log"
        if [ "$rc" -eq 0 ]; then
          result=missed
          missed=$((missed + 1))
          missed_names+=("$name")
        else
          result=caught
          if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then result="caught (time limit)"; fi
          caught=$((caught + 1))
          by=$(first_failure "$log.tests")
        fi
      fi
    fi
    # Back as it was, with a new time stamp so the next build recompiles it.
    cat "$work/original" >"$file"
  fi
  rows+=("$(printf '%-34s %-22s %5ss  %s' "$name" "$result" $((SECONDS - start)) "$by")")
  say "$name: $result"
done

printf '%-34s %-22s %6s  %s\n' fault result time "caught by"
printf '%s\n' "${rows[@]}"
summary="caught $caught of $((caught + missed)) planted faults"
[ "$missed" -eq 0 ] || summary+="; missed: ${missed_names[*]}"
[ "$other" -eq 0 ] || summary+="; not planted or not built: $other"
echo "$summary"
if [ "$other" -gt 0 ] && [ "$((caught + missed))" -eq 0 ]; then exit 2; fi
[ "$missed" -eq 0 ]
