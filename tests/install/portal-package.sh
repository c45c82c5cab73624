#!/usr/bin/env bash
# The portal's Debian package as CPack makes it, inspected without installing it: the service's settings
# are a conffile at /etc/default/brelo-portal (the unit's EnvironmentFile), the unit's Documentation=
# names a file the package ships, and the unit verifies.
set -uo pipefail
build="$1" source="$2"
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

(cd "$build" && cpack --config CPackConfig.cmake -B "$dir" -D CPACK_COMPONENTS_ALL=portal >"$dir/cpack.log" 2>&1) ||
    { cat "$dir/cpack.log"; fail "cpack failed"; }
deb=$(ls "$dir"/brelo-portal_*.deb) || fail "the brelo-portal package was not made"

dpkg-deb -c "$deb" >"$dir/contents.txt" || fail "dpkg-deb -c failed"
for f in /etc/default/brelo-portal /usr/bin/brelo-portal /usr/lib/systemd/system/brelo-portal.service \
         /usr/share/doc/brelo-portal/README.md /usr/share/brelo-portal/page/listen.html; do
    grep -q " \.$f\$" "$dir/contents.txt" || { cat "$dir/contents.txt"; fail "$f is not in the package"; }
done
conffiles=$(dpkg-deb -I "$deb" conffiles) || fail "the package has no conffiles list"
[ "$conffiles" = /etc/default/brelo-portal ] || fail "conffiles lists '$conffiles'"

root="$dir/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
cmp "$root/etc/default/brelo-portal" "$source/deploy/brelo-portal.env" || fail "/etc/default/brelo-portal is not the example"
unit="$root/usr/lib/systemd/system/brelo-portal.service"
grep -qx "EnvironmentFile=-/etc/default/brelo-portal" "$unit" || fail "the unit does not read /etc/default/brelo-portal"
docs=$(sed -n 's/^Documentation=//p' "$unit")
[ -n "$docs" ] || fail "the unit names no documentation"
for d in $docs; do
    case "$d" in
        file:*) [ -f "$root${d#file:}" ] || fail "Documentation= names ${d#file:}, which the package does not ship" ;;
        *) fail "Documentation= $d is not a file the package ships" ;;
    esac
done
# What the unit says about its settings file is what the shipped README tells.
grep -q "/etc/default/brelo-portal" "$root/usr/share/doc/brelo-portal/README.md" || fail "the README does not name /etc/default/brelo-portal"

if command -v systemd-analyze >/dev/null; then
    # The unpacked binary stands in for /usr/bin/brelo-portal.
    sed "s|^ExecStart=/usr/bin/brelo-portal|ExecStart=$root/usr/bin/brelo-portal|" "$unit" >"$dir/brelo-portal.service"
    out=$(systemd-analyze verify "$dir/brelo-portal.service" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi
echo PASS
