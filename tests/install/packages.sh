#!/usr/bin/env bash
# The Debian packages of the plug-in and the portal: built by CPack, checked by lintian, installed
# with dpkg into this machine, every file found where Linux hosts and systemd look, then removed.
set -uo pipefail
build="$1" lv2="$2" # lv2: 1 when the build has the LV2 bundle
fail() { echo "FAIL: $*"; exit 1; }
if [ "$(id -u)" != 0 ]; then echo "SKIP: dpkg -i needs root"; exit 77; fi
for p in am-brelo brelo-portal; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        echo "SKIP: $p is installed on this machine; the test would replace it"; exit 77
    fi
done
dir=$(mktemp -d)
cleanup() { dpkg -P am-brelo brelo-portal >/dev/null 2>&1; rm -rf "$dir"; }
trap cleanup EXIT

(cd "$build" && cpack --config CPackConfig.cmake -B "$dir" >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log"; fail "cpack failed"; }
plugin=$(ls "$dir"/am-brelo_*.deb) && portal=$(ls "$dir"/brelo-portal_*.deb) || fail "the two packages were not made"

for deb in "$plugin" "$portal"; do
    lintian --no-tag-display-limit "$deb" >"$dir/lintian.txt" 2>&1
    cat "$dir/lintian.txt"
    ! grep -q "^E: " "$dir/lintian.txt" || fail "lintian reports errors on $(basename "$deb")"
done

dpkg -i "$plugin" "$portal" || fail "dpkg -i failed"
for f in "/usr/lib/vst3/AM-Brelo!.vst3/Contents/x86_64-linux/AM-Brelo!.so" \
         "/usr/lib/vst3/AM-Brelo!.vst3/Contents/x86_64-linux/brelo-webview-helper" \
         "/usr/lib/am-brelo/AM-Brelo!" "/usr/lib/am-brelo/brelo-webview-helper" \
         /usr/share/applications/am-brelo.desktop /usr/share/icons/hicolor/scalable/apps/am-brelo.svg \
         /usr/share/doc/am-brelo/copyright /usr/share/doc/brelo-portal/copyright \
         /usr/share/brelo-portal/page/listen.html; do
    [ -f "$f" ] || fail "missing $f"
done
[ "$(readlink -f /usr/bin/am-brelo)" = "/usr/lib/am-brelo/AM-Brelo!" ] || fail "/usr/bin/am-brelo does not lead to the Standalone"
# Started by its name, as the menu entry does, it finds its helper and shows the page.
mkdir -p "$dir/home"
HOME="$dir/home" PATH="/usr/bin:$PATH" bash "$(dirname "${BASH_SOURCE[0]}")/standalone-page.sh" am-brelo \
    "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/artifacts/standalone-packaged.png" \
    || fail "the packaged Standalone does not show its page"
if [ "$lv2" = 1 ]; then
    for f in "/usr/lib/lv2/AM-Brelo!.lv2/manifest.ttl" "/usr/lib/lv2/AM-Brelo!.lv2/libAM-Brelo!.so"; do
        [ -f "$f" ] || fail "missing $f"
    done
    # Hosts scan /usr/lib/lv2 by default.
    env -u LV2_PATH lv2ls | grep -qx "https://ambrel.org/plugins/am-brelo" || fail "lv2ls does not find the installed plug-in"
fi
# The installed binary runs (its libraries resolve) and lists its options with their variables.
/usr/bin/brelo-portal --help >"$dir/help.txt" 2>&1
status=$?
cat "$dir/help.txt"
[ $status = 0 ] || fail "brelo-portal --help exited $status"
grep -q -- "--port" "$dir/help.txt" && grep -q "BRELO_PORT" "$dir/help.txt" || fail "brelo-portal --help lists no options"
for f in /usr/lib/systemd/system/brelo-portal.service /etc/default/brelo-portal /usr/share/doc/brelo-portal/README.md; do
    [ -f "$f" ] || fail "missing $f"
done
dpkg-query --showformat='${Conffiles}\n' --show brelo-portal | grep -q "^ /etc/default/brelo-portal " ||
    fail "/etc/default/brelo-portal is not a conffile of brelo-portal"

echo "# an operator's setting" >>/etc/default/brelo-portal
dpkg -r am-brelo brelo-portal || fail "dpkg -r failed"
# A removal keeps the operator's settings; a purge takes them.
grep -q "an operator's setting" /etc/default/brelo-portal || fail "dpkg -r did not keep /etc/default/brelo-portal"
dpkg -P am-brelo brelo-portal || fail "dpkg -P failed"
[ ! -e /etc/default/brelo-portal ] || fail "/etc/default/brelo-portal is still there after dpkg -P"
for f in /usr/lib/vst3/AM-Brelo!.vst3 /usr/lib/lv2/AM-Brelo!.lv2 /usr/lib/am-brelo /usr/bin/am-brelo /usr/bin/brelo-portal \
         /usr/share/brelo-portal /usr/share/applications/am-brelo.desktop; do
    [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
echo "PASS"
