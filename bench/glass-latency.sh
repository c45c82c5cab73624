#!/usr/bin/env bash
# Glass to glass: studio input to the listening page's output in Chromium, p50/p99, underruns and
# concealment over a minute (BRELO_LATENCY_SECONDS to change), on loopback and over a bad network.
set -euo pipefail
exec "$BRELO_ROOT/tests/with-session.sh" node "$BRELO_ROOT/bench/glass/latency.mjs" \
    "$BRELO_BUILD/service/brelo-portal" "$BRELO_BUILD/tools/brelo-studio" "${BRELO_LATENCY_SECONDS:-60}"
