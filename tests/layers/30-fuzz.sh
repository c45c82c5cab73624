#!/usr/bin/env bash
# libFuzzer on the room-message reader (clang, its own build dir), for a bounded time.
# BRELO_FUZZ_SECONDS sets the run time (default 30).
set -euo pipefail
: "${BRELO_ROOT:?}"
dir="$BRELO_ROOT/build-fuzz"
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$BRELO_ROOT/tests/link/fuzz" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$dir" -j2
# The seed corpus stays read-only; what the run finds goes to a scratch corpus in the build dir.
mkdir -p "$dir/corpus" "$dir/artifacts"
"$dir/room_messages_fuzz" -max_total_time="${BRELO_FUZZ_SECONDS:-30}" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$BRELO_ROOT/tests/link/fuzz/corpus"
# The portal's PROXY v2 header reader: a small input space, a third of the time.
mkdir -p "$dir/proxy-corpus"
"$dir/proxy_header_fuzz" -max_total_time="$(( (${BRELO_FUZZ_SECONDS:-30} + 2) / 3 ))" -max_len=512 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/proxy-corpus" \
    "$BRELO_ROOT/tests/service/fuzz/corpus"
