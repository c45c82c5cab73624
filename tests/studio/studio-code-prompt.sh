#!/usr/bin/env bash
# The studio's code prompt on a terminal (a pseudo-terminal): a wrong code is asked for again until
# the right one signs in, and the end of input (Ctrl-D) stops the studio without trying an empty code.
set -uo pipefail
studio="$1" portal="$2"
fail() { echo "FAIL: $*"; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/local-portal.sh"

python3 - "$studio" "$origin" "$dir/portal.sqlite" <<'PY' || fail "the code prompt is not as expected (above)"
import json, os, pty, sqlite3, subprocess, sys, time, urllib.request

studio, origin, db = sys.argv[1:4]

class Session:
    """The studio on a terminal of its own; everything it writes is kept in `out`."""
    def __init__(self, email):
        self.email = email
        master, slave = pty.openpty()
        env = dict(os.environ, TERM="dumb")  # plain lines; the input is a terminal all the same
        env.pop("QVBRELO_BASE", None)
        self.proc = subprocess.Popen([studio, "--base", origin, "--email", email, "--code", "00000000",
                                      "--name", "Prompt test", "--seconds", "2"],
                                     stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
        os.close(slave)
        self.master, self.out = master, ""

    def wait_for(self, text, times=1, seconds=60):
        deadline = time.monotonic() + seconds
        while self.out.count(text) < times and time.monotonic() < deadline:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # the studio has closed the terminal
                break
            self.out += chunk.decode("utf-8", "replace")
        return self.out.count(text) >= times

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self):
        self.wait_for("\0", seconds=30)  # read to the end
        return self.proc.wait(30)

def outbox_code(email):
    with urllib.request.urlopen(origin + "/dev/outbox", timeout=10) as answer:
        codes = [item["code"] for item in json.load(answer) if item["to"] == email]
    return codes[-1]

def wrong_tries(email):
    with sqlite3.connect(db) as c:
        row = c.execute("SELECT wrong FROM codes WHERE email=?", (email,)).fetchone()
    return row[0] if row else None

checks = {}
# First, while no key of this portal is in the keyring (the studio then signs in once, below).
# Wrong on the command line, then the end of input at the prompt.
e = Session("eof@example.com")
checks["the prompt comes"] = e.wait_for("Code from the e-mail")
e.type("\x04")  # Ctrl-D on an empty line: the terminal reports the end of input
status = e.finish()
print(e.out)
checks["the end of input stops the studio"] = status == 1 and "no code was given" in e.out
checks["no empty code was tried"] = wrong_tries("eof@example.com") == 1


# Wrong on the command line, wrong again when typed, then right.
s = Session("retry@example.com")
prompt = "Code from the e-mail to retry@example.com:"
checks["a wrong code is asked for again"] = s.wait_for(prompt) and "didn't work" in s.out
s.type("11111111\n")
checks["a second wrong code is asked for again"] = s.wait_for(prompt, times=2)
s.type(outbox_code("retry@example.com") + "\n")
checks["the right code signs in"] = s.wait_for("signed in as retry@example.com")
status = s.finish()
checks["the broadcast then runs and ends"] = status == 0 and "stopped; the room has ended" in s.out
print(s.out)

for what, ok in checks.items():
    print(("ok   " if ok else "FAIL ") + what)
sys.exit(0 if all(checks.values()) else 1)
PY
echo "PASS"
