#!/usr/bin/env bash
# Every portal metric an alert reads is one the portal exports (named in service/core/Metrics.cpp).
set -euo pipefail
root="$1"
rules="$root/deploy/prometheus/brelo-portal.rules.yml"
names=$(grep -o 'brelo_[a-z_]*' "$rules" | sort -u)
[ -n "$names" ] || { echo "no metric names found in $rules"; exit 1; }
missing=0
for name in $names; do
    if ! grep -q "\"$name\"" "$root/service/core/Metrics.cpp"; then
        echo "$rules reads $name, which /metrics does not export"
        missing=1
    fi
done
exit $missing
