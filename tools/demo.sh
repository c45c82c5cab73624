#!/usr/bin/env bash
# The main job: a local portal service in development mode, the headless studio hosting the real
# processor with a music-like test signal, signed in through the development outbox and LIVE.
# Prints the listening link; Ctrl-C stops the broadcast (the room ends) and the service.
# --cluster first runs the portal as a loopback cluster (tools/cluster/cluster.sh) instead.
# Extra arguments go to the studio (e.g. --input song.wav --format opus --seconds 60).
set -euo pipefail
: "${BRELO_ROOT:?}" "${BRELO_BUILD:?}"
# Help first, before anything is started.
for arg in "$@"; do
    case "$arg" in
        --help | -h)
            echo "usage: ./brelo demo [--cluster] [studio options]"
            echo "  --cluster           run the portal as a loopback cluster instead of one service"
            "$BRELO_BUILD/tools/brelo-studio" --help | tail -n +2
            exit 0
            ;;
    esac
done
artefacts="$BRELO_BUILD/plugin/AMBrelo_artefacts/Release"
echo "VST3 bundle: $artefacts/VST3/AM-Brelo!.vst3"
echo "LV2 bundle:  $artefacts/LV2/AM-Brelo!.lv2"
echo "Standalone:  $artefacts/Standalone/AM-Brelo!   (./brelo install puts all three where hosts look)"
state="$BRELO_BUILD/demo"
mkdir -p "$state"
log="$state/portal.log"

cluster=0
if [ "${1:-}" = "--cluster" ]; then cluster=1; shift; fi

# Its own session, so that Ctrl-C reaches only the studio, which then ends the room cleanly.
if [ $cluster = 1 ]; then
    log="$state/cluster.log"
    ready="$state/cluster.ready"
    rm -f "$ready"
    setsid bash "$BRELO_ROOT/tools/cluster/cluster.sh" --dev --ready-file "$ready" >"$log" 2>&1 &
else
    setsid "$BRELO_BUILD/service/brelo-portal" --dev --port "${BRELO_DEMO_PORT:-0}" --db "$state/portal.sqlite" >"$log" 2>&1 &
fi
portal=$!
cleanup() { kill "$portal" 2>/dev/null || true; wait "$portal" 2>/dev/null || true; }
trap cleanup EXIT

origin=""
for _ in $(seq 1 600); do
    if [ $cluster = 1 ]; then
        origin=$(cat "$ready" 2>/dev/null || true)
    else
        origin=$(grep -o 'http://127\.0\.0\.1:[0-9]\+' "$log" | head -n 1 || true)
    fi
    [ -n "$origin" ] && break
    kill -0 "$portal" 2>/dev/null || { cat "$log" >&2; echo "the portal service did not start" >&2; exit 1; }
    sleep 0.1
done
[ -n "$origin" ] || { cat "$log" >&2; echo "the portal service did not report its address" >&2; exit 1; }
if [ $cluster = 1 ]; then
    echo "portal cluster: front door $origin (logs in $BRELO_BUILD/cluster; codes go to $origin/dev/outbox)"
else
    echo "portal service: $origin (development mode; codes go to $origin/dev/outbox)"
fi

studio=("$BRELO_BUILD/tools/brelo-studio" --base "$origin" --email "studio@example.com" --name "AM-Brelo! demo" "$@")
# Without a desktop, give the studio a private session: an X display for the clipboard and a keyring,
# kept in the demo's folder so that the studio stays signed in from one run to the next.
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    BRELO_KEYRING_DIR="$state/keyring" "$BRELO_ROOT/tests/with-session.sh" "${studio[@]}" || status=$?
else
    "${studio[@]}" || status=$?
fi
exit "${status:-0}"
