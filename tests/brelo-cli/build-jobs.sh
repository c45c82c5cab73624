#!/usr/bin/env bash
# ./brelo build runs as many compile jobs as the machine has cores and memory for, and BRELO_JOBS
# sets the number. cmake and nproc are stand-ins on PATH that record what they were asked.
set -uo pipefail
root="$1"
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
cat >"$dir/bin/cmake" <<'SH'
#!/bin/sh
echo "$*" >>"$FAKE_LOG"
SH
cat >"$dir/bin/nproc" <<'SH'
#!/bin/sh
echo "$FAKE_CORES"
SH
chmod +x "$dir/bin/cmake" "$dir/bin/nproc"
export BRELO_BUILD_DIR="$dir/build" FAKE_LOG="$dir/cmake.log" PATH="$dir/bin:$PATH"

# The -j of the build step for a number of cores; the exit status when the build was refused.
jobs_for() {
    : >"$FAKE_LOG"
    FAKE_CORES="$1" "$root/brelo" build >"$dir/out.log" 2>&1 || { echo "exit $?"; return; }
    grep -- "--build" "$FAKE_LOG" | grep -o -- '-j[0-9]*' | head -n 1
}
by_memory() { echo $(( $(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo) / 1572864 )); }

[ "$(jobs_for 2)" = "-j2" ] || fail "two cores: $(jobs_for 2), not -j2"
[ "$(jobs_for 7)" = "-j$(( 7 < $(by_memory) ? 7 : $(by_memory) ))" ] || fail "seven cores: $(jobs_for 7)"
# More cores than the memory holds jobs: the memory bounds it (read before and after, it moves).
low=$(by_memory)
many=$(jobs_for 4096)
high=$(by_memory)
n=${many#-j}
[ "$n" -ge $(( (low < high ? low : high) - 1 )) ] && [ "$n" -le $(( (low > high ? low : high) + 1 )) ] && [ "$n" -ge 1 ] \
    || fail "4096 cores with memory for $low..$high jobs: $many"
[ "$(BRELO_JOBS=3 jobs_for 64)" = "-j3" ] || fail "BRELO_JOBS=3 gave $(BRELO_JOBS=3 jobs_for 64)"
for bad in 0 abc -2 "2 3"; do
    [ "$(BRELO_JOBS="$bad" jobs_for 8)" = "exit 2" ] || fail "BRELO_JOBS='$bad' was not refused"
    grep -q "BRELO_JOBS" "$dir/out.log" || fail "the refusal of '$bad' does not name BRELO_JOBS"
done
echo "PASS"
