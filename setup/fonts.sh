#!/usr/bin/env bash
# Copies the four Inter weights from npm beside the page, under the names the page asks for,
# so the page also has its fonts when opened in a plain browser.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SRC="$ROOT/node_modules/@fontsource/inter/files"
DST="$ROOT/page/fonts"
mkdir -p "$DST"
for w in 400 500 600 700; do
    from="$SRC/inter-latin-$w-normal.woff2"
    [ -f "$from" ] || { echo "fonts.sh: missing $from (run npm ci)" >&2; exit 1; }
    cmp -s "$from" "$DST/Inter-$w.woff2" || cp "$from" "$DST/Inter-$w.woff2"
done
