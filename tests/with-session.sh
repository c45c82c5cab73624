#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring (the Secret Service)
# and a virtual X display, the way a desktop session would give them to a plug-in host.
# The session's own processes (bus, keyring, X server) run in sessions of their own, so a Ctrl-C
# reaches only the command, which can then finish cleanly; they are stopped after it, and every
# folder made here is removed. BRELO_KEYRING_DIR keeps the keyring in that folder between runs.
set -uo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/brelo-session.XXXXXX") || exit 1
log="$work/session.log"
helpers=() # pids, in the order started
cleanup() {
    local i
    for ((i = ${#helpers[@]} - 1; i >= 0; i--)); do kill "${helpers[i]}" 2>/dev/null; done
    for i in "${helpers[@]}"; do wait "$i" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
# A signal that ends the shell must still run the cleanup.
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
    cat "$log" >&2
    echo "with-session: $*" >&2
    exit 1
}
# Bounded wait for a condition, a tenth of a second at a time.
within() {
    local tenths="$1" i
    shift
    for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
    return 1
}

# The keyring's and the bus's control sockets go here, not into ~/.cache.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
if [ -n "${BRELO_KEYRING_DIR:-}" ]; then
    # It holds an unlocked keyring: only its owner may read it.
    mkdir -p "$BRELO_KEYRING_DIR" && chmod 700 "$BRELO_KEYRING_DIR" && export XDG_DATA_HOME="$BRELO_KEYRING_DIR"
elif [ -z "${XDG_DATA_HOME:-}" ]; then
    export XDG_DATA_HOME="$work/data"
fi

export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
setsid dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >>"$log" 2>&1 &
helpers+=($!)
within 100 test -S "$work/bus" || fail "the session bus did not start"

# An empty password unlocks (and on first use creates) the login keyring that holds the default
# collection. In the foreground the daemon stays this script's child, to be stopped at the end.
printf '\n' | setsid gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.env" 2>>"$log" &
helpers+=($!)
secrets_named() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}
keyring_writable() {
    printf 'probe' | timeout 10 secret-tool store --label='brelo session probe' brelo-session probe >/dev/null 2>&1 &&
        timeout 10 secret-tool clear brelo-session probe >/dev/null 2>&1
}
# Only once the unlocked daemon holds the name may anything ask for secrets: asking earlier would
# make the bus start a second, locked one.
within 200 secrets_named || fail "the keyring did not start"
within 50 keyring_writable || fail "the keyring cannot be written"
eval "$(grep -E '^(GNOME_KEYRING_CONTROL|SSH_AUTH_SOCK)=' "$work/keyring.env" | sed 's/^/export /')"

if [ -z "${DISPLAY:-}" ]; then
    # Only holders of this cookie may use the display. -noreset: the server would forget every atom
    # whenever its last client left between two tests, and JUCE only looks some of them up.
    export XAUTHORITY="$work/Xauthority"
    cookie=$(mcookie)
    xauth -q -f "$work/server-auth" add :0 . "$cookie" 2>>"$log"
    xauth -q -f "$work/server-auth" nlist :0 | sed 's/^..../ffff/' | xauth -q -f "$XAUTHORITY" nmerge - 2>>"$log"
    setsid Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -noreset -screen 0 1280x1024x24 \
        3>"$work/display" >>"$log" 2>&1 &
    helpers+=($!)
    within 300 grep -q '[0-9]' "$work/display" || fail "the virtual display did not start"
    export DISPLAY=":$(tr -dc 0-9 <"$work/display")"
    xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie" 2>>"$log"
fi

# The command decides what a Ctrl-C means (the studio ends its room first); the session waits for it
# and goes after it with the command's own status.
trap : INT
"$@"
status=$?
exit $status
