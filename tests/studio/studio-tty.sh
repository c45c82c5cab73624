#!/usr/bin/env bash
# The studio on a terminal (a pseudo-terminal of 30 rows): the status line is drawn in place on the
# last row, scrolling stays above it, no plain "status:" lines, and the screen is given back at the end.
set -uo pipefail
studio="$1" portal="$2"
fail() { echo "FAIL: $*"; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/local-portal.sh"

# The base comes from the portal setting file here, as for a DAW started from the desktop menu.
mkdir -p "$dir/config/am-brelo"
echo "$origin/" >"$dir/config/am-brelo/portal.url"
printf 'hello from the tty\n' | env -u QVBRELO_BASE XDG_CONFIG_HOME="$dir/config" TERM=xterm \
    script -qfec "stty rows 30 cols 120; exec '$studio' --email tty@example.com --name 'TTY test' --format opus --seconds 4" \
    "$dir/typescript" >/dev/null
status=$?
cat -v "$dir/typescript" | tail -c 3000
[ $status = 0 ] || fail "the studio exited $status"
python3 - "$dir/typescript" "$origin" <<'PY' || fail "the terminal output is not as expected (above)"
import sys
out = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
origin = sys.argv[2]
checks = {
    "the link comes from the setting file": f"listening link (also on the clipboard): {origin}/l/" in out,
    "rows 1-29 scroll": "\x1b[1;29r" in out,
    "the status is drawn in place on row 30": "\x1b7\x1b[30;1H\x1b[2K" in out,
    "the status speaks the page's words, then the format": "ON AIR | No one listening yet | opus" in out,
    "the hint follows the link": "type a line to chat, Ctrl-C to stop" in out,
    "the status has a level meter with signal in it": "[#" in out,
    "the time on air advances": "\x1b[2K0:00:02 [" in out,
    "no plain status lines": "status: " not in out,
    "the typed line was sent": "chat not sent" not in out,
    "the screen is given back after stopping": out.rfind("\x1b[r") > out.find("stopped; the room has ended") >= 0,
}
for what, ok in checks.items():
    print(("ok   " if ok else "FAIL ") + what)
sys.exit(0 if all(checks.values()) else 1)
PY
echo "PASS"
