#!/usr/bin/env bash
# ./brelo install / uninstall for a user, in a throwaway home that already holds other plug-ins.
set -uo pipefail
root="$1" build="$2" lv2="$3" # lv2: 1 when the build has the LV2 bundle
fail() { echo "FAIL: $*"; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" BRELO_BUILD="$build"
unset XDG_CONFIG_HOME XDG_DATA_HOME
install_sh() { bash "$root/tools/install.sh" "$@"; }
uri="https://ambrel.org/plugins/am-brelo"

# What was there before must be there after.
mkdir -p "$home/.vst3/Other.vst3" "$home/.local/share/applications" "$home/.local/bin"
echo other >"$home/.vst3/Other.vst3/other.so"
echo "[Desktop Entry]" >"$home/.local/share/applications/other.desktop"
(cd "$home" && find . | sort) >"$home/../before.$$"
trap 'rm -rf "$home" "$home/../before.$$"' EXIT

install_sh install --portal ftp://nowhere; [ $? = 2 ] || fail "a bad --portal must exit 2"
[ ! -e "$home/.vst3/AM-Brelo!.vst3" ] || fail "a refused install must install nothing"

install_sh install --portal "http://127.0.0.1:8080/" || fail "install failed"
install_sh install --portal "https://portal.example.org" || fail "a second install over the first failed"

for f in ".vst3/AM-Brelo!.vst3/Contents/x86_64-linux/AM-Brelo!.so" \
         ".vst3/AM-Brelo!.vst3/Contents/x86_64-linux/brelo-webview-helper" \
         ".local/lib/am-brelo/AM-Brelo!" ".local/lib/am-brelo/brelo-webview-helper" \
         ".local/share/applications/am-brelo.desktop" ".local/share/icons/hicolor/scalable/apps/am-brelo.svg"; do
    [ -f "$home/$f" ] || fail "missing ~/$f"
done
if [ "$lv2" = 1 ]; then
    for f in ".lv2/AM-Brelo!.lv2/libAM-Brelo!.so" ".lv2/AM-Brelo!.lv2/manifest.ttl" ".lv2/AM-Brelo!.lv2/brelo-webview-helper"; do
        [ -f "$home/$f" ] || fail "missing ~/$f"
    done
    # An LV2 host scanning the user's folder finds the plug-in.
    LV2_PATH="$home/.lv2" lv2ls | grep -qx "$uri" || fail "lv2ls does not find the plug-in in ~/.lv2"
fi
[ -x "$home/.local/bin/am-brelo" ] && [ "$(readlink -f "$home/.local/bin/am-brelo")" = "$home/.local/lib/am-brelo/AM-Brelo!" ] \
    || fail "~/.local/bin/am-brelo does not lead to the Standalone"
grep -qx "Exec=$home/.local/bin/am-brelo" "$home/.local/share/applications/am-brelo.desktop" \
    || fail "the desktop entry does not start the installed Standalone"
[ "$(cat "$home/.config/am-brelo/portal.url")" = "https://portal.example.org" ] || fail "--portal did not write the setting"
# Started as the menu entry starts it, through the link in ~/.local/bin, it shows the page.
bash "$(dirname "${BASH_SOURCE[0]}")/standalone-page.sh" "$home/.local/bin/am-brelo" "$root/artifacts/standalone-installed.png" \
    || fail "the installed Standalone does not show its page"
install_sh uninstall || fail "uninstall failed"
(cd "$home" && find . | sort) >"$home/../after.$$"
# Only the setting the user asked for stays.
diff <(grep -v '^./.config' "$home/../before.$$") <(grep -v '^./.config' "$home/../after.$$") \
    || { rm -f "$home/../after.$$"; fail "uninstall left or removed other files (diff above)"; }
rm -f "$home/../after.$$"
[ -f "$home/.config/am-brelo/portal.url" ] || fail "uninstall removed the user's portal setting"
install_sh uninstall | grep -q "nothing installed" || fail "a second uninstall should find nothing"
echo "PASS"
