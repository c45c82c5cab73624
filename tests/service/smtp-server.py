#!/usr/bin/python3
"""A real SMTP server for the portal's mail tests: STARTTLS required, and one of three behaviours.

usage: smtp-server.py MODE CERT KEY MAILDIR
  MODE accept: takes every mail and writes it to MAILDIR
       delay:  waits 20 s inside DATA before taking it (a slow mail server)
       refuse: answers DATA with 554
Prints "smtp listening on PORT", then runs until SIGTERM ends it (at once, even inside a delay).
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
        if self.mode == "delay":
            # Marks that a delivery is in progress, so a test can wait for it.
            open(os.path.join(self.maildir, "delaying"), "w").close()
            await asyncio.sleep(20)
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
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    port = free_port()
    controller = Controller(Handler(mode, maildir), hostname="127.0.0.1", port=port,
                            tls_context=context, require_starttls=True)
    controller.start()
    print("smtp listening on", port, flush=True)
    # SIGTERM keeps its default action and ends it: a graceful stop would wait for a delayed delivery.
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
