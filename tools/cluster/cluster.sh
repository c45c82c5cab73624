#!/usr/bin/env bash
# The portal as a cluster on loopback: nats-server, a throwaway PostgreSQL, one api+ingest process,
# a second ingest, N edges and haproxy in front (deploy/haproxy.cfg with this machine's servers).
# Prints the front door's URL; Ctrl-C (or SIGTERM) stops everything it started.
# It is the secure deployment in miniature: nats-server runs deploy/nats-server.conf (TLS with a CA
# made for this run, one user per role with only its subjects), and PostgreSQL signs in with
# scram-sha-256; every password is made for the run and kept in a 0600 file.
#
#   cluster.sh [--edges N] [--dev] [--ready-file FILE] [--keep-going]
#
# --dev starts the api in development mode (codes in /dev/outbox, reachable through the front door).
# Without it the cluster has no mail server, so sign-in codes cannot be sent (a code request gets
# 503): give the api one with BRELO_SMTP_URL and BRELO_SMTP_FROM (and BRELO_SMTP_PASSWORD), or use
# --dev on this machine.
# --ready-file gets the front door's URL once everything answers, for scripts that start this in
# the background. --keep-going keeps the rest running when one process exits (fault tests kill
# processes on purpose); without it the first exit stops the whole cluster.
# Everything lives in $BRELO_BUILD/cluster (BRELO_CLUSTER_DIR to change): logs, the database
# folder, the config, and NAME.pid / NAME.port of each process, for tests that stop one.
set -euo pipefail
: "${BRELO_ROOT:?}" "${BRELO_BUILD:?}"

edges=2 dev=0 ready_file="" keep_going=0
while [ $# -gt 0 ]; do
    case "$1" in
        --edges) edges="$2"; shift 2 ;;
        --dev) dev=1; shift ;;
        --ready-file) ready_file="$2"; shift 2 ;;
        --keep-going) keep_going=1; shift ;;
        *) echo "cluster: unknown option $1" >&2; exit 2 ;;
    esac
done
[[ "$edges" =~ ^[1-9][0-9]?$ ]] || { echo "cluster: --edges takes 1 to 99" >&2; exit 2; }

portal="$BRELO_BUILD/service/brelo-portal"
state="${BRELO_CLUSTER_DIR:-$BRELO_BUILD/cluster}"
mkdir -p "$state"
rm -f "$state"/*.log "$state"/*.pid "$state"/*.port "$state/haproxy.cfg"
[ -n "$ready_file" ] && rm -f "$ready_file"

say() { printf 'cluster: %s\n' "$*" >&2; }
pids=()
pg_started=0
cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ $pg_started = 1 ] && bash "$BRELO_ROOT/tools/cluster/postgres.sh" stop "$state/pg" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until something accepts on the port, or the process is gone (bounded: 30 s).
wait_port() {
    local port="$1" pid="$2" name="$3"
    for _ in $(seq 1 300); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || { say "$name exited; its log: $state/$name.log"; tail -n 20 "$state/$name.log" >&2; exit 1; }
        sleep 0.1
    done
    say "$name did not open port $port; its log: $state/$name.log"
    exit 1
}

# The bus's CA, its server certificate for 127.0.0.1 and one password per role, made for this run.
bus="$state/bus"
rm -rf "$bus"
(umask 077 && mkdir -p "$bus")
(
    cd "$bus"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=brelo-cluster-ca \
        -keyout ca.key -out ca.pem
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout server.key \
        -out server.csr
    # The client checks the name it dialled as a DNS name, so 127.0.0.1 is one too.
    printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
        -out server.pem
    # A letter first: nats-server reads an environment value as a config value, and digits as a number.
    for who in api ingest edge api-ingest; do (umask 077 && echo "k$(openssl rand -hex 24)" >"$who.password"); done
) >"$state/bus-pki.log" 2>&1 || { say "openssl could not make the bus's certificates; see $state/bus-pki.log"; exit 1; }

nats_port=$(free_port)
# The server's start, kept as a script so that a test restarts it just as it was.
cat >"$bus/run-nats.sh" <<EOF
#!/bin/sh
export BRELO_NATS_CERT='$bus/server.pem' BRELO_NATS_KEY='$bus/server.key'
export BRELO_BUS_API_PASSWORD=\$(cat '$bus/api.password') BRELO_BUS_INGEST_PASSWORD=\$(cat '$bus/ingest.password')
export BRELO_BUS_EDGE_PASSWORD=\$(cat '$bus/edge.password') BRELO_BUS_API_INGEST_PASSWORD=\$(cat '$bus/api-ingest.password')
exec nats-server -c '$BRELO_ROOT/deploy/nats-server.conf' -a 127.0.0.1 -p $nats_port
EOF
sh "$bus/run-nats.sh" >"$state/nats.log" 2>&1 &
pids+=($!)
wait_port "$nats_port" $! nats
echo $! >"$state/nats.pid"
echo "$nats_port" >"$state/nats.port"
say "nats-server on 127.0.0.1:$nats_port (TLS, a user per role; CA $bus/ca.pem)"

pg_started=1
store=$(bash "$BRELO_ROOT/tools/cluster/postgres.sh" start "$state/pg")
say "PostgreSQL at $store (scram-sha-256; its password in $state/pg/password)"

front_port=${BRELO_CLUSTER_PORT:-$(free_port)}
front="http://127.0.0.1:$front_port"

# name, roles: starts one process of the service on a port of its own.
declare -A ports
start_portal() {
    local name="$1" roles="$2" port
    port=$(free_port)
    local who=${roles//,/-}
    local args=(--role "$roles" --bus "tls://127.0.0.1:$nats_port" --bus-ca "$bus/ca.pem"
                --bus-user "brelo-$who" --bus-password-file "$bus/$who.password"
                --store "$store" --store-password-file "$state/pg/password" --port "$port"
                --public-url "$front" --trust-proxy 127.0.0.1/32 --proxy-protocol 127.0.0.2/32
                --code-key-file "$state/code-key")
    [ $dev = 1 ] && [[ "$roles" == *api* ]] && args+=(--dev)
    "$portal" "${args[@]}" >"$state/$name.log" 2>&1 &
    pids+=($!)
    wait_port "$port" $! "$name"
    echo $! >"$state/$name.pid"
    echo "$port" >"$state/$name.port"
    ports[$name]=$port
    say "$name ($roles) on 127.0.0.1:$port"
}
if [ $dev = 0 ] && [ -z "${BRELO_SMTP_URL:-}" ]; then
    say "no mail server is configured: sign-in codes cannot be sent (a code request gets 503)."
    say "give the api one with BRELO_SMTP_URL and BRELO_SMTP_FROM, or run with --dev (codes in /dev/outbox)."
fi
start_portal api1 api,ingest
start_portal ingest2 ingest
for i in $(seq 1 "$edges"); do start_portal "edge$i" edge; done

# deploy/haproxy.cfg with loopback addresses: each backend's server lines replaced by ours.
servers_api="server api1 127.0.0.1:${ports[api1]}"
servers_ingest="server api1 127.0.0.1:${ports[api1]}
server ingest2 127.0.0.1:${ports[ingest2]}"
servers_edge=""
for i in $(seq 1 "$edges"); do servers_edge+="server edge$i 127.0.0.1:${ports[edge$i]}"$'\n'; done
# haproxy needs two descriptors a connection: keep its maximum within what this shell may open.
hard=$(ulimit -Hn)
maxconn=200000
[ "$hard" != unlimited ] && [ $((hard / 2 - 50)) -lt $maxconn ] && maxconn=$((hard / 2 - 50))
awk -v front="127.0.0.1:$front_port" -v dev=$dev -v maxconn=$maxconn \
    -v api="$servers_api" -v ingest="$servers_ingest" -v edge="$servers_edge" '
    function emit(list,   n, i, lines) {
        n = split(list, lines, "\n")
        for (i = 1; i <= n; i++) if (lines[i] != "") print "    " lines[i] " source 127.0.0.2 send-proxy-v2 check check-send-proxy inter 1s fall 2 rise 1"
    }
    /^backend / { backend = $2; print; next }
    /^frontend / { backend = ""; print; next }
    /^[ \t]+bind / { print "    bind " front; next }
    /^[ \t]+server / {
        if (!(backend in done)) { done[backend] = 1; emit(backend == "api" ? api : backend == "ingest" ? ingest : edge) }
        next
    }
    /^global/ { print; print "    pidfile /dev/null"; next }
    /^[ \t]+maxconn / { print "    maxconn " maxconn; next }
    /path_beg \/dev\// && dev { sub(/ \|\| \{ path_beg \/dev\/ \}/, "") }
    { print }
' "$BRELO_ROOT/deploy/haproxy.cfg" >"$state/haproxy.cfg"
haproxy -c -q -f "$state/haproxy.cfg" || { say "haproxy refused $state/haproxy.cfg"; exit 1; }
haproxy -db -f "$state/haproxy.cfg" >"$state/haproxy.log" 2>&1 &
pids+=($!)
wait_port "$front_port" $! haproxy

# Ready once the front door reaches an api process (its health checks have run).
for _ in $(seq 1 300); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "$front/l/none" || true)
    [ "$code" = 404 ] && break
    sleep 0.1
done
echo "$front"
# Whole or not at all: a reader that sees the file must not read it half written.
[ -n "$ready_file" ] && echo "$front" >"$ready_file.part" && mv "$ready_file.part" "$ready_file"
say "front door at $front; logs in $state; Ctrl-C stops the cluster"
if [ $keep_going = 1 ]; then
    # Each pass waits for one of our processes to end, so this ends once all have.
    while [ -n "$(jobs -pr)" ]; do
        wait -n || say "a process of the cluster exited with status $?; the rest go on"
    done
    exit 1
fi
wait -n "${pids[@]}" || true
say "a process of the cluster exited; stopping the rest"
exit 1
