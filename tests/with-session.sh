#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring (the Secret Service)
# and a virtual X display, the way a desktop session would give them to a plug-in host.
set -euo pipefail
if [ -z "${BRELO_IN_SESSION:-}" ]; then
    export BRELO_IN_SESSION=1
    exec dbus-run-session -- "$0" "$@"
fi
# An empty password unlocks (and on first use creates) the login keyring that holds the default collection.
export XDG_DATA_HOME="${XDG_DATA_HOME:-$(mktemp -d /tmp/brelo-keyring.XXXXXX)}"
# On a busy machine --start can reach the bus before the unlocked daemon has taken its name and start
# a second one, locked, that would ask for a password nobody can type: check that an item can be
# written, and replace the daemon with an unlocked one until it can (a few tries).
keyring_writable() {
    printf 'probe' | timeout 10 secret-tool store --label='brelo session probe' brelo-session probe >/dev/null 2>&1 &&
        timeout 10 secret-tool clear brelo-session probe >/dev/null 2>&1
}
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
for _ in 1 2 3 4 5; do
    keyring_writable && break
    echo "with-session: the keyring is locked; starting it again unlocked" >&2
    eval "$(printf '\n' | gnome-keyring-daemon --replace --unlock --components=secrets 2>/dev/null)" || true
done
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
# -noreset: the server would forget every atom whenever its last client left between two tests,
# and JUCE only looks some of them up.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"
fi
exec "$@"
