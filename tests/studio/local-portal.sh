# Sourced by the studio scripts: starts a development portal on a free port with a database in a
# fresh folder ($dir), sets $origin, and stops both on exit. Needs $portal and fail().
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
"$portal" --dev --port 0 --db "$dir/portal.sqlite" >"$dir/portal.log" 2>&1 &
pid=$!
# The portal prints its address once it listens; a bounded wait.
for _ in $(seq 100); do origin=$(grep -o 'http://127\.0\.0\.1:[0-9]\+' "$dir/portal.log" | head -n1); [ -n "$origin" ] && break; sleep 0.1; done
[ -n "${origin:-}" ] || fail "the portal did not start"
