#!/usr/bin/env bash
# The headless studio tells a terminal user which portal failed and why, beside the plug-in's notice.
set -uo pipefail
studio="$1"
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

# Signed out, as a first start is: a key another test left would skip the code request.
timeout 10 secret-tool clear service org.ambrel.ambrelo account device-key >/dev/null 2>&1 || true

# A port nothing listens on: bound and closed again.
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
"$studio" --base "http://127.0.0.1:$closed" --email cli@example.com --name "Failure test" --seconds 1 \
    </dev/null >"$dir/refused.log" 2>&1
status=$?
cat "$dir/refused.log"
[ $status != 0 ] || fail "the studio succeeded without a portal"
grep -q "could not send a code: No connection. Try again." "$dir/refused.log" || fail "the notice changed"
grep -q "portal: http://127.0.0.1:$closed: connection refused" "$dir/refused.log" || fail "no address and cause"

# A portal that answers 503 with its own message.
cat >"$dir/portal.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b'{"message":"This portal cannot send mail."}'
        self.send_response(503)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.handle_request()
s.handle_request()
PY
python3 "$dir/portal.py" >"$dir/port" &
server=$!
for _ in $(seq 1 200); do [ -s "$dir/port" ] && break; sleep 0.05; done
port=$(head -1 "$dir/port")
[ -n "$port" ] || fail "the test portal did not start"
"$studio" --base "http://127.0.0.1:$port" --email cli@example.com --name "Failure test" --seconds 1 \
    </dev/null >"$dir/503.log" 2>&1
cat "$dir/503.log"
grep -q "portal: http://127.0.0.1:$port: HTTP 503 This portal cannot send mail." "$dir/503.log" ||
    fail "no status and message"
echo "PASS"
