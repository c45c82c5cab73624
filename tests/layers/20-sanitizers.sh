#!/usr/bin/env bash
# The core library tests again under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# These builds leave out JUCE (plug-in, editor, portal client): only the plain C++ libraries and their tests.
# -O1 with line tables only: Beast-heavy sources take minutes and gigabytes with full debug info.
set -euo pipefail
: "${BRELO_ROOT:?}"
run() {
    local name="$1" flags="$2" label="$3" targets="$4" dir="$BRELO_ROOT/build-$1"
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$BRELO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 \
            -DBRELO_WITH_PLUGIN=OFF -DBRELO_WITH_SERVICE=OFF -DBRELO_SANITIZE="$flags" >/dev/null
    fi
    # Only the test programs this layer runs (and what they need).
    cmake --build "$dir" -j2 --target "$targets"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$dir" -j2 --output-on-failure --timeout 600 -L "$label"
}
run asan "address,undefined" '^core$' brelo_tests_core
run tsan "thread" '^(core|tsan)$' brelo_tests_tsan
