#!/usr/bin/env bash
# The house style, checked without anyone policing it: the direction of the
# includes between the folders of src/ (scripts/check-includes.sh),
# clang-format (Google base, .clang-format) over every C++ file, and the
# naming rules of .clang-tidy over every translation unit of the build, in
# parallel.
#   scripts/lint.sh [build dir]   (default build; needs its compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

echo "== includes: dependencies point down only"
# The other checks still run, so that one pass shows every problem.
includes_ok=true
bash scripts/check-includes.sh || includes_ok=false

mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | grep -v '^build')
echo "== clang-format over ${#files[@]} files"
clang-format --dry-run --Werror "${files[@]}"

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; build first" >&2
  exit 1
fi
# The build's own translation units, plus the fuzz targets (not part of the
# main build): those are checked against a database that gives them the
# include paths they use.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$PWD" <<'PY'
import json, os, sys
src, dst, top = sys.argv[1:4]
entries = [e for e in json.load(open(src))
           if os.path.relpath(e["file"], top).split(os.sep)[0]
           in ("src", "tests", "tools", "bench")]
template = next(e for e in entries if e["file"].endswith("_test.cpp"))
for name in sorted(os.listdir(os.path.join(top, "fuzz"))):
    if name.endswith(".cpp"):
        f = os.path.join(top, "fuzz", name)
        args = template["command"].replace(template["file"], f)
        args = args.split(" -o ")[0] + " -I" + os.path.join(top, "fuzz") + " -c " + f
        entries.append({"directory": template["directory"], "command": args, "file": f})
json.dump(entries, open(dst, "w"))
PY
n=$(python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))))" "$db/compile_commands.json")
echo "== clang-tidy (naming) over $n translation units, $jobs at a time"
out=$(run-clang-tidy -p "$db" -j "$jobs" -quiet "$PWD/(src|tests|tools|bench|fuzz)/" 2>&1) || {
  echo "$out" | grep -E 'error|warning' | grep -v '^[0-9]* warnings* generated' >&2
  exit 1
}
$includes_ok || { echo "lint: includes point up (above)" >&2; exit 1; }
echo "lint: ok"
