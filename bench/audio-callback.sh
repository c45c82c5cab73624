#!/usr/bin/env bash
# The host audio callback against a plain copy of the block.
set -euo pipefail
exec "$BRELO_BUILD/bench/plugin/brelo_bench_audio_callback"
