#!/usr/bin/env bash
# Unit, integration, page and GUI tests of the Release build, inside a desktop-like session.
set -euo pipefail
: "${BRELO_ROOT:?}" "${BRELO_BUILD:?}"
mkdir -p "$BRELO_ROOT/artifacts"
exec "$BRELO_ROOT/tests/with-session.sh" \
    ctest --test-dir "$BRELO_BUILD" -j2 --output-on-failure --timeout 600 -LE '^bench$'
