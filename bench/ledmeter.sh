#!/usr/bin/env bash
# LED meter drawing time per frame in headless Chromium, against a plain fillRect pass in the same run.
set -euo pipefail
ROOT="${BRELO_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
if [ ! -x /usr/bin/chromium ]; then
    echo "ledmeter: /usr/bin/chromium not found, skipped" >&2
    exit 0
fi
exec node "$ROOT/bench/page-meter/bench.js"
