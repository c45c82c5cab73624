#!/usr/bin/python3
"""A real SMTP server for the portal's mail tests: STARTTLS required (or none offered), and one of three
behaviours.

usage: smtp-server.py MODE CERT KEY MAILDIR [plain]
  MODE accept: takes every mail and writes it to MAILDIR
       hold:   holds DATA until the file MAILDIR/release appears (25 s at most), then takes the mail
               (a mail server that hangs); MAILDIR/delaying marks the start, MAILDIR/released the end
       refuse: answers DATA with 554
  plain: offers no STARTTLS at all (a local relay); otherwise STARTTLS is required before MAIL
Prints "smtp listening on PORT", then runs until SIGTERM ends it (at once, even inside a hold).
"""
import asyncio
import os
import signal
import socket
import ssl
import sys

from aiosmtpd.controller import Controller


class Handler:
    def __init__(self, mode, maildir):
        self.mode = mode
        self.maildir = maildir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.mode == "refuse":
            return "554 5.7.1 Refused by the test server"
        if self.mode == "hold":
            # Marks that a delivery is in progress, so a test can wait for it.
            open(os.path.join(self.maildir, "delaying"), "w").close()
            for _ in range(250):
                if os.path.exists(os.path.join(self.maildir, "release")):
                    break
                await asyncio.sleep(0.1)
            open(os.path.join(self.maildir, "released"), "w").close()
        self.count += 1
        path = os.path.join(self.maildir, "mail-%d.eml" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.content if isinstance(envelope.content, bytes) else envelope.content.encode())
        os.rename(path + ".tmp", path)
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    mode, cert, key, maildir = sys.argv[1:5]
    plain = sys.argv[5:6] == ["plain"]
    context = None
    if not plain:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
    port = free_port()
    controller = Controller(Handler(mode, maildir), hostname="127.0.0.1", port=port,
                            tls_context=context, require_starttls=not plain)
    controller.start()
    print("smtp listening on", port, flush=True)
    # SIGTERM keeps its default action and ends it: a graceful stop would wait for a held delivery.
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
