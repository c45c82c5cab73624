#!/usr/bin/env bash
# standalone-page.sh PROGRAM SHOT.png: starts an installed Standalone the way its menu entry does,
# in a private session with a display of its own, and waits until its window shows the plug-in's
# page, not the notice of a page view that could not start: the page's blue-grey brand colour is on
# screen and the notice's flat background is not. The last screenshot is kept as SHOT.png.
set -uo pipefail
program="$1" shot="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$(dirname "$shot")"
exec env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY "$here/../with-session.sh" bash -s "$program" "$shot" <<'SH'
program="$1" shot="$2"
work=$(mktemp -d)
# The web view's caches stay in the session, out of the user's home.
export XDG_CACHE_HOME="$work/cache"
"$program" >"$work/program.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
# The notice fills the window with #141516 and white text; the page's name has the brand's
# blue-grey, which neither the notice nor the framework's window parts have.
page_shown() {
    import -window root -depth 8 "$work/shot.ppm" 2>/dev/null || return 1
    python3 - "$work/shot.ppm" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
fields, at = [], 0
while len(fields) < 4:  # magic, width, height, maximum; comments run to the end of their line
    while data[at:at + 1].isspace():
        at += 1
    if data[at:at + 1] == b"#":
        at = data.index(b"\n", at)
        continue
    end = at
    while not data[end:end + 1].isspace():
        end += 1
    fields.append(data[at:end])
    at = end
pixels = data[at + 1:]
assert fields[0] == b"P6" and fields[3] == b"255", fields
rgb = list(zip(pixels[0::3], pixels[1::3], pixels[2::3]))
brand = sum(1 for r, g, b in rgb if b > 150 and b - r > 25)
notice = sum(1 for p in rgb if p == (0x14, 0x15, 0x16))
print("brand-coloured pixels:", brand, "notice background pixels:", notice)
sys.exit(0 if brand >= 200 and notice < 50000 else 1)
PY
}
shown=1
for _ in $(seq 120); do
    kill -0 $pid 2>/dev/null || break
    if page_shown >"$work/check.txt"; then shown=0; break; fi
    sleep 0.5
done
import -window root "$shot" 2>/dev/null
cat "$work/check.txt" "$work/program.log"
[ $shown = 0 ] || { echo "the Standalone's window does not show the page (see $shot)"; exit 1; }
SH
