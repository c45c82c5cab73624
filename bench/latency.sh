#!/usr/bin/env bash
# Capture-to-ingest latency on loopback, p50 and p99 over a minute (BRELO_LATENCY_SECONDS to change).
set -euo pipefail
exec "$BRELO_ROOT/tests/with-session.sh" "$BRELO_BUILD/bench/e2e/brelo_bench_latency" "${BRELO_LATENCY_SECONDS:-60}"
