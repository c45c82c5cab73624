#!/usr/bin/env bash
# ./brelo install [--system] [--portal URL] | ./brelo uninstall [--system]
# Installs the plug-in component (staged by CMake's install rules, the same files as the package)
# where Linux hosts look, and writes a manifest of every file and folder it made, so that uninstall
# removes exactly those. The portal setting written by --portal is the user's and stays.
set -euo pipefail
: "${BRELO_BUILD:?}"

action="${1:?install or uninstall}"; shift
system=0 portal=""
while [ $# -gt 0 ]; do
    case "$1" in
        --system) system=1 ;;
        --portal) [ $# -ge 2 ] || { echo "--portal needs a URL" >&2; exit 2; }; portal="$2"; shift ;;
        --portal=*) portal="${1#--portal=}" ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

if [ $system = 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "--system installs into /usr: run it as root" >&2; exit 1; }
    vst3=/usr/lib/vst3 lv2=/usr/lib/lv2 lib=/usr/lib bin=/usr/bin share=/usr/share
    manifest=/var/lib/am-brelo/install-manifest.txt
else
    data="${XDG_DATA_HOME:-$HOME/.local/share}"
    vst3="$HOME/.vst3" lv2="$HOME/.lv2" lib="$HOME/.local/lib" bin="$HOME/.local/bin" share="$data"
    manifest="$data/am-brelo/install-manifest.txt"
fi

# Lines "d PATH" (a folder this install made) and "f PATH" (a file or link), in the order made.
uninstall() {
    [ -f "$manifest" ] || { echo "nothing installed (no $manifest)"; return 0; }
    local entries kind path i
    mapfile -t entries <"$manifest"
    rm -f -- "$manifest"
    for i in "${entries[@]}"; do
        kind="${i%% *}" path="${i#* }"
        [ "$kind" = f ] && rm -f -- "$path"
    done
    for ((i = ${#entries[@]} - 1; i >= 0; i--)); do
        kind="${entries[i]%% *}" path="${entries[i]#* }"
        [ "$kind" = d ] && { rmdir -- "$path" 2>/dev/null || true; }
    done
    echo "removed what $manifest listed"
}

# Makes the folder and its missing parents, noting each one made.
make_dir() {
    local dir="$1"
    [ -d "$dir" ] && return 0
    make_dir "$(dirname "$dir")"
    mkdir -- "$dir"
    echo "d $dir" >>"$made"
}

# Copies the staged tree $1 into $2, noting every file.
place() {
    local from="$1" to="$2" rel
    [ -e "$from" ] || return 0
    while IFS= read -r rel; do
        rel="${rel#./}"
        if [ -d "$from/$rel" ] && [ ! -L "$from/$rel" ]; then
            make_dir "$to/$rel"
        else
            make_dir "$(dirname "$to/$rel")"
            rm -f -- "$to/$rel"
            cp -P -- "$from/$rel" "$to/$rel"
            echo "f $to/$rel" >>"$made"
        fi
    done < <(cd "$from" && find . -mindepth 1 | sort)
}

write_portal() {
    case "$portal" in
        http://?*|https://?*) ;;
        *) echo "--portal wants an http:// or https:// URL, not '$portal'" >&2; exit 2 ;;
    esac
    local dir="${XDG_CONFIG_HOME:-$HOME/.config}/am-brelo"
    mkdir -p "$dir"
    printf '%s\n' "$portal" >"$dir/portal.url"
    echo "portal: $portal (in $dir/portal.url)"
}

install() {
    [ -z "$portal" ] || write_portal
    uninstall >/dev/null
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    cmake --install "$BRELO_BUILD" --component plugin --prefix "$stage" >/dev/null
    [ -d "$stage/lib/vst3" ] || { echo "the build has no plug-in to install" >&2; exit 1; }
    # A desktop session started from a display manager may not have ~/.local/bin on its PATH.
    [ $system = 1 ] || sed -i "s|^Exec=am-brelo|Exec=$bin/am-brelo|" "$stage/share/applications/am-brelo.desktop"

    made="$stage/made.txt"
    : >"$made"
    place "$stage/lib/vst3" "$vst3"
    place "$stage/lib/lv2" "$lv2"
    place "$stage/lib/am-brelo" "$lib/am-brelo"
    place "$stage/bin" "$bin"
    place "$stage/share/applications" "$share/applications"
    place "$stage/share/icons" "$share/icons"
    make_dir "$(dirname "$manifest")"
    cp "$made" "$manifest"
    echo "installed: VST3 in $vst3, LV2 in $lv2, Standalone as $bin/am-brelo (manifest: $manifest)"
}

case "$action" in
    install) install ;;
    uninstall) uninstall ;;
    *) echo "unknown action: $action" >&2; exit 2 ;;
esac
