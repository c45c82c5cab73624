#!/usr/bin/env bash
# The headless studio from the command line, as a user runs it: bad arguments, then a short
# broadcast against a freshly started reference service.
set -uo pipefail
studio="$1" portal="$2"
fail() { echo "FAIL: $*"; exit 1; }

"$studio" --format mp3 >/dev/null 2>&1; [ $? = 2 ] || fail "a bad --format must exit 2"
"$studio" --rate fast >/dev/null 2>&1; [ $? = 2 ] || fail "a bad --rate must exit 2"
"$studio" --nonsense >/dev/null 2>&1; [ $? = 2 ] || fail "an unknown option must exit 2"
[ "$("$studio" --nonsense 2>&1 | head -n 1)" = "unknown option --nonsense" ] || fail "an unknown option is not called unknown"
"$studio" --help | grep -q -- "--seconds" || fail "--help lists the options"

source "$(dirname "${BASH_SOURCE[0]}")/local-portal.sh"

echo "hello from the terminal" | "$studio" --base "$origin" --email cli@example.com --name "CLI test" \
    --format opus --seconds 4 >"$dir/studio.log" 2>&1
status=$?
cat "$dir/studio.log"
[ $status = 0 ] || fail "the studio exited $status"
grep -q "signed in as cli@example.com" "$dir/studio.log" || fail "not signed in"
grep -q "listening link (also on the clipboard): $origin/l/" "$dir/studio.log" || fail "no listening link"
grep -q "type a line to chat, Ctrl-C to stop" "$dir/studio.log" || fail "no hint after the link"
grep -Eq "status: (ON AIR|CONNECTING), Brelo link copied to clipboard!, opus" "$dir/studio.log" || fail "no status line while the link is fresh"
grep -q "status: ON AIR, No one listening yet, opus" "$dir/studio.log" || fail "no status line in the page's words"
grep -q "stopped; the room has ended" "$dir/studio.log" || fail "did not stop cleanly"
echo "PASS"
