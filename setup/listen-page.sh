#!/usr/bin/env bash
# Copies what the listening page serves from npm and from the plug-in's page into service/page:
# the WebAssembly decoders (for browsers without WebCodecs' AudioDecoder), the Inter weights and the
# brand sheet. The service serves them by a fixed list of names (service/api/PageFiles.cpp).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DST="$ROOT/service/page"
copy() {
    [ -f "$1" ] || { echo "listen-page.sh: missing $1 (run npm ci)" >&2; exit 1; }
    cmp -s "$1" "$2" || cp "$1" "$2"
}
copy "$ROOT/node_modules/@wasm-audio-decoders/flac/dist/flac-decoder.min.js" "$DST/flac-decoder.min.js"
copy "$ROOT/node_modules/opus-decoder/dist/opus-decoder.min.js" "$DST/opus-decoder.min.js"
for w in 400 500 600 700; do
    copy "$ROOT/node_modules/@fontsource/inter/files/inter-latin-$w-normal.woff2" "$DST/Inter-$w.woff2"
done
copy "$ROOT/page/brand.css" "$DST/brand.css"
