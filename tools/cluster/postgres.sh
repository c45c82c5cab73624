#!/usr/bin/env bash
# A throwaway PostgreSQL in one folder, for the loopback cluster and the store's tests.
#
#   postgres.sh start DIR   initdb DIR/data if needed, run it on 127.0.0.1 (the port kept in DIR/port,
#                           so a restart comes back where clients expect it) with its socket in DIR,
#                           create the database brelo, print postgresql://brelo@127.0.0.1:PORT/brelo
#                           once it accepts connections. Already running: prints the URL.
#
# Every connection, local socket or TCP, signs in with scram-sha-256: the role's password is made
# at initdb and kept in DIR/password (0600, for --store-password-file) and DIR/pgpass (0600, in
# libpq's password file format, for PGPASSFILE). The URL holds no password.
#   postgres.sh stop DIR    fast stop (open sessions are ended); nothing running is fine.
#
# PostgreSQL refuses to run as root: as root, the server runs as the postgres system user (or nobody),
# which then owns DIR.
set -euo pipefail

cmd="${1:-}" dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: postgres.sh start|stop DIR" >&2; exit 2; }

bin=/usr/lib/postgresql/15/bin
[ -x "$bin/initdb" ] || { echo "postgres.sh: PostgreSQL 15 is not installed ($bin); run ./brelo setup" >&2; exit 1; }
user=brelo
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data="$dir/data"

as_owner=()
if [ "$(id -u)" = 0 ]; then
    owner=postgres
    id -u "$owner" >/dev/null 2>&1 || owner=nobody
    chown -R "$owner" "$dir"
    as_owner=(runuser -u "$owner" --)
fi
run() { "${as_owner[@]}" "$@"; }

running() { [ -f "$data/postmaster.pid" ] && run "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

port_free() {
    # With SO_REUSEADDR, as the server binds: connections of the last run in TIME_WAIT do not count.
    python3 -c 'import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1",int(sys.argv[1])))' "$1" 2>/dev/null
}

case "$cmd" in
start)
    if ! running; then
        # A folder made before it had a password (or whose password went) starts again.
        if [ ! -f "$data/PG_VERSION" ] || [ ! -s "$dir/password" ]; then
            rm -rf "$data"
            (umask 077 && openssl rand -hex 24 >"$dir/password")
            [ ${#as_owner[@]} -gt 0 ] && chown "$owner" "$dir/password"
            run "$bin/initdb" -D "$data" -U "$user" --auth=scram-sha-256 --pwfile="$dir/password" \
                -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 \
                || { echo "postgres.sh: initdb failed; see $dir/initdb.log" >&2; exit 1; }
        fi
        port=""
        [ -f "$dir/port" ] && port=$(cat "$dir/port")
        if [ -z "$port" ] || ! port_free "$port"; then
            port=$(free_port)
            echo "$port" >"$dir/port"
        fi
        # Throwaway data: no fsync. -w waits (at most -t seconds) until the server accepts connections.
        run "$bin/pg_ctl" -D "$data" -l "$dir/postgres.log" -w -t 30 \
            -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
            start >/dev/null \
            || { echo "postgres.sh: the server did not start; see $dir/postgres.log" >&2; tail -n 5 "$dir/postgres.log" >&2; exit 1; }
    fi
    port=$(cat "$dir/port")
    (umask 077 && printf '127.0.0.1:%s:*:%s:%s\n' "$port" "$user" "$(cat "$dir/password")" >"$dir/pgpass")
    [ ${#as_owner[@]} -gt 0 ] && chown "$owner" "$dir/pgpass"
    export PGPASSFILE="$dir/pgpass"
    for _ in $(seq 1 100); do
        pg_isready -q -h 127.0.0.1 -p "$port" -U "$user" -t 1 && break
        sleep 0.1
    done
    pg_isready -q -h 127.0.0.1 -p "$port" -U "$user" -t 1 \
        || { echo "postgres.sh: the server on port $port does not accept connections" >&2; exit 1; }
    if [ "$(psql -h 127.0.0.1 -p "$port" -U "$user" -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='brelo'")" != 1 ]; then
        createdb -h 127.0.0.1 -p "$port" -U "$user" brelo
    fi
    echo "postgresql://$user@127.0.0.1:$port/brelo"
    ;;
stop)
    if running; then
        run "$bin/pg_ctl" -D "$data" -w -t 30 stop -m fast >/dev/null
    fi
    ;;
*)
    echo "usage: postgres.sh start|stop DIR" >&2
    exit 2
    ;;
esac
