#!/usr/bin/env bash
# Fan-out of one FLAC-rate stream: the portal's listener WebSockets against the floor (plain send() of one
# pre-framed message) and Icecast 2 at the same bit rate.
set -euo pipefail
: "${BRELO_BUILD:?}"
cmake --build "$BRELO_BUILD" -j2 --target brelo-bench-fanout brelo-bench-floor brelo-portal >/dev/null
ICECAST=$(command -v icecast2 || true)
[ -n "$ICECAST" ] || echo "icecast2 is not installed: measuring the portal only" >&2
exec "$BRELO_BUILD/bench/service/brelo-bench-fanout" "$BRELO_BUILD/service/brelo-portal" $ICECAST
