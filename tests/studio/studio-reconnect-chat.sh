#!/usr/bin/env bash
# The studio's chat across a reconnect: the portal restarts under a live broadcast, the link comes
# back, the room sends its history again, and the studio prints only the lines it had not shown.
set -uo pipefail
studio="$1" portal="$2"
fail() { echo "FAIL: $*"; [ -f "$dir/studio.log" ] && cat "$dir/studio.log"; exit 1; }
dir=$(mktemp -d)
pid="" spid=""
trap 'kill $spid $pid 2>/dev/null; wait $spid $pid 2>/dev/null; rm -rf "$dir"' EXIT

start_portal() { # PORT
    "$portal" --dev --port "$1" --db "$dir/portal.sqlite" >>"$dir/portal.log" 2>&1 &
    pid=$!
}
# Bounded wait for a line matching an extended regular expression, after the first SKIP lines.
await() { # FILE REGEX [SKIP]
    for _ in $(seq 600); do
        tail -n +"$(( ${3:-0} + 1 ))" "$1" 2>/dev/null | grep -Eq -- "$2" && return 0
        sleep 0.1
    done
    return 1
}

start_portal 0
await "$dir/portal.log" 'http://127\.0\.0\.1:[0-9]+' || fail "the portal did not start"
origin=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+' "$dir/portal.log" | head -n 1)

mkfifo "$dir/input"
"$studio" --base "$origin" --email reconnect@example.com --name "Reconnect test" <"$dir/input" >"$dir/studio.log" 2>&1 &
spid=$!
exec 3>"$dir/input"
await "$dir/studio.log" "type a line to chat" || fail "the studio did not go live"
echo "said before the restart" >&3
await "$dir/studio.log" '^\[chat\] .*: said before the restart$' || fail "the studio's line did not come back"

# The portal goes away and comes back on the same port with the same database.
kill "$pid"; wait "$pid" 2>/dev/null
await "$dir/studio.log" "^status: CONNECTING, Reconnecting…" || fail "the studio did not see the link drop"
dropped=$(wc -l <"$dir/studio.log")
start_portal "${origin##*:}"
await "$dir/studio.log" "^status: ON AIR" "$dropped" || fail "the link did not come back"
# Live lines come after the history: once this one is back, the history has been read.
echo "said after the restart" >&3
await "$dir/studio.log" '^\[chat\] .*: said after the restart$' || fail "the line after the restart did not come back"
kill -INT "$spid"
wait "$spid"
status=$?
spid=""
cat "$dir/studio.log"
[ $status = 0 ] || fail "the studio exited $status"
[ "$(grep -c 'said before the restart$' "$dir/studio.log")" = 1 ] || fail "the history was printed again after the reconnect"
[ "$(grep -c 'said after the restart$' "$dir/studio.log")" = 1 ] || fail "the new line is not there once"
echo "PASS"
