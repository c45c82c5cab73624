#!/usr/bin/env bash
# The headless studio from the command line, as a user runs it: bad arguments, then a short
# broadcast against a freshly started reference service.
set -uo pipefail
studio="$1" portal="$2"
fail() { echo "FAIL: $*"; exit 1; }

"$studio" --format mp3 >/dev/null 2>&1; [ $? = 2 ] || fail "a bad --format must exit 2"
"$studio" --rate fast >/dev/null 2>&1; [ $? = 2 ] || fail "a bad --rate must exit 2"
"$studio" --nonsense >/dev/null 2>&1; [ $? = 2 ] || fail "an unknown option must exit 2"
"$studio" --help | grep -q -- "--seconds" || fail "--help lists the options"

source "$(dirname "${BASH_SOURCE[0]}")/local-portal.sh"

echo "hello from the terminal" | "$studio" --base "$origin" --email cli@example.com --name "CLI test" \
    --format opus --seconds 4 >"$dir/studio.log" 2>&1
status=$?
cat "$dir/studio.log"
[ $status = 0 ] || fail "the studio exited $status"
grep -q "signed in as cli@example.com" "$dir/studio.log" || fail "not signed in"
grep -q "listening link (also on the clipboard): $origin/l/" "$dir/studio.log" || fail "no listening link"
grep -q "status: signedIn, Connected, 0 listening, opus" "$dir/studio.log" || fail "no status line"
grep -q "stopped; the room has ended" "$dir/studio.log" || fail "did not stop cleanly"
echo "PASS"
