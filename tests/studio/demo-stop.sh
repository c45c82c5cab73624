#!/usr/bin/env bash
# The demo as a musician without a desktop runs it: help starts nothing; Ctrl-C (SIGINT to the whole
# process group, as a terminal sends it) ends the room cleanly, twice in a row on one sign-in, and
# the private session leaves nothing behind.
set -uo pipefail
root="$1" studio="$2" portal="$3"
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/build/tools" "$dir/build/service" "$dir/tmp" "$dir/home"
ln -s "$studio" "$dir/build/tools/brelo-studio"
ln -s "$portal" "$dir/build/service/brelo-portal"
demo() {
    env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY -u XDG_DATA_HOME -u XDG_RUNTIME_DIR -u QVBRELO_BASE \
        BRELO_ROOT="$root" BRELO_BUILD="$dir/build" TMPDIR="$dir/tmp" HOME="$dir/home" \
        bash "$root/tools/demo.sh" "$@"
}

demo --help >"$dir/help.txt" 2>&1 || { cat "$dir/help.txt"; fail "demo --help failed"; }
grep -q "usage: ./brelo demo" "$dir/help.txt" && grep -q -- "--seconds" "$dir/help.txt" \
    || { cat "$dir/help.txt"; fail "demo --help does not list the studio's options"; }
[ ! -e "$dir/build/demo" ] || fail "demo --help started something (it made $dir/build/demo)"

# One run: wait for the hint, then Ctrl-C the demo's process group.
run() {
    local out="$dir/run$1.log"
    # A session of its own with Ctrl-C at its default (a background job would start with it ignored).
    python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.setsid(); os.execvp(sys.argv[1], sys.argv[1:])' \
        bash -c "$(declare -f demo); dir='$dir' root='$root'; demo --name 'Stop test' </dev/null" >"$out" 2>&1 &
    pid=$!
    for _ in $(seq 600); do
        grep -q "type a line to chat, Ctrl-C to stop" "$out" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "type a line to chat, Ctrl-C to stop" "$out" || { cat "$out"; fail "run $1: no hint after the link"; }
    kill -INT -- "-$pid"
    local status=0
    wait "$pid" || status=$?
    pid=""
    cat "$out"
    [ $status = 0 ] || fail "run $1: the demo exited $status after Ctrl-C"
    grep -q "stopped; the room has ended" "$out" || fail "run $1: the studio did not end the room"
    ! grep -Eq "X connection|broken|fd limit|keyring" "$out" || fail "run $1: session noise or a lost display (above)"
}
run 1
run 2
grep -q "signed in as studio@example.com" "$dir/run2.log" || fail "the second run is not signed in"
[ "$(stat -c %a "$dir/build/demo/keyring")" = 700 ] || fail "the demo's unlocked keyring is readable by others"

python3 - "$dir/build/demo/portal.sqlite" <<'PY' || fail "the portal's records are not as expected (above)"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rooms = db.execute("SELECT name, ended_ms FROM rooms").fetchall()
devices = db.execute("SELECT COUNT(*) FROM devices").fetchone()[0]
checks = {
    "two rooms, both ended": len(rooms) == 2 and all(ended > 0 for _, ended in rooms),
    "one sign-in for both runs": devices == 1,
}
print("rooms:", rooms, "devices:", devices)
for what, ok in checks.items():
    print(("ok   " if ok else "FAIL ") + what)
sys.exit(0 if all(checks.values()) else 1)
PY

left=$(ls -A "$dir/tmp"; find "$dir/home" -name 'keyring-*')
[ -z "$left" ] || fail "left behind: $left"
# The helpers of the private session are gone too.
! pgrep -f -- "$dir" >/dev/null || { pgrep -af -- "$dir"; fail "a process of the session is still running"; }
echo "PASS"
