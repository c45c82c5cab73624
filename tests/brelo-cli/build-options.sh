#!/usr/bin/env bash
# ./brelo build -DNAME=VALUE reaches CMake on a folder configured before, not only on a new one.
# A small build (no JUCE, no service) of one library, in a folder of its own.
set -uo pipefail
root="$1"
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The compile database lists every command, built or not: one small library is enough to build.
export BRELO_BUILD_DIR="$dir/build" BRELO_TARGETS=portal_setting_test

base_in_command() {
    python3 - "$dir/build/compile_commands.json" <<'PY'
import json, re, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("link/BreloLink.cpp"):
        print(re.search(r'QVBRELO_DEFAULT_BASE=\\?"([^"\\]*)', entry["command"]).group(1))
PY
}

"$root/brelo" build -DBRELO_WITH_PLUGIN=OFF -DBRELO_WITH_SERVICE=OFF -DBRELO_DEFAULT_BASE=https://first.example \
    >"$dir/first.log" 2>&1 || { tail -30 "$dir/first.log"; fail "the first build failed"; }
[ "$(base_in_command)" = "https://first.example" ] || fail "the first -D did not reach the compiler"

"$root/brelo" build -DBRELO_DEFAULT_BASE=https://second.example >"$dir/second.log" 2>&1 \
    || { tail -30 "$dir/second.log"; fail "the second build failed"; }
[ "$(base_in_command)" = "https://second.example" ] || fail "-D on an existing build folder was ignored"
grep -q "BRELO_WITH_PLUGIN:BOOL=OFF" "$dir/build/CMakeCache.txt" || fail "earlier options were lost"

# Without -D the folder is left as configured.
"$root/brelo" build >"$dir/third.log" 2>&1 || { tail -30 "$dir/third.log"; fail "the third build failed"; }
[ "$(base_in_command)" = "https://second.example" ] || fail "a build without -D changed the configuration"
echo "PASS"
