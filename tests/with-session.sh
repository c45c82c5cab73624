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
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
# -noreset: the server would forget every atom whenever its last client left between two tests,
# and JUCE only looks some of them up.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"
fi
exec "$@"
