#!/usr/bin/env bash
# The stream encoder's FLAC and Opus paths against flac -5 and opusenc on the same 60 s of audio.
set -euo pipefail
: "${BRELO_BUILD:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BRELO_BUILD/bench/stream/brelo_stream_bench" "$work" "${BRELO_STREAM_BENCH_SECONDS:-60}"
