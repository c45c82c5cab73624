#!/usr/bin/env python3
"""A bad network between this namespace and a new one, for kernels without netem.

Two TUN devices: one here (HOST address), one moved into a namespace of our own (PEER address).
Every IP packet from here to the namespace is read from the first device, held back (delay ± jitter,
after the link's serialisation at its rate), dropped with the given probability, and written into
the second, and the other way round without loss. The kernels at both ends keep their real TCP, so a
dropped segment is recovered as it would be on the wire (SACK, RACK, tail-loss probes, RTO).

Prints "ready NAMESPACE HOST PEER" when packets flow; forwards until stdin closes or SIGTERM, then
removes the namespace. Needs root (CAP_NET_ADMIN).

usage: lossy-link.py NAME DELAY_MS JITTER_MS LOSS MBIT
"""
import fcntl
import heapq
import os
import random
import select
import signal
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
HOST, PEER = "10.213.0.1", "10.213.0.2"


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Direction:
    """One way of the link: a FIFO line at `mbit`, then the delay; the order of packets is kept,
    as on one path (a packet never overtakes the one before it)."""

    def __init__(self, out_fd, delay, jitter, loss, mbit):
        self.out_fd, self.delay, self.jitter, self.loss, self.mbit = out_fd, delay, jitter, loss, mbit
        self.line_free = 0.0
        self.last_due = 0.0
        self.queue = []  # (due, order, packet)
        self.order = 0
        self.sent = self.dropped = 0

    def take(self, packet, now):
        if random.random() < self.loss:
            self.dropped += 1
            return
        self.line_free = max(self.line_free, now) + len(packet) * 8 / (self.mbit * 1e6)
        due = max(self.last_due, self.line_free + self.delay + random.uniform(-self.jitter, self.jitter))
        self.last_due = due
        self.order += 1
        heapq.heappush(self.queue, (due, self.order, packet))

    def flush(self, now):
        while self.queue and self.queue[0][0] <= now:
            _, _, packet = heapq.heappop(self.queue)
            try:
                os.write(self.out_fd, packet)
                self.sent += 1
            except BlockingIOError:
                self.dropped += 1  # the device's own queue is full: a drop, as a full router makes

    def next_due(self):
        return self.queue[0][0] if self.queue else None


def main():
    name, delay_ms, jitter_ms, loss, mbit = sys.argv[1], *map(float, sys.argv[2:6])
    ns, host_dev, peer_dev = name, name[:11] + "h", name[:11] + "n"
    ip("netns", "add", ns)
    try:
        host_fd, peer_fd = open_tun(host_dev), open_tun(peer_dev)
        ip("link", "set", peer_dev, "netns", ns)
        ip("addr", "add", HOST, "peer", PEER, "dev", host_dev)
        ip("link", "set", host_dev, "up")
        ip("-n", ns, "addr", "add", PEER, "peer", HOST, "dev", peer_dev)
        ip("-n", ns, "link", "set", peer_dev, "up")
        ip("-n", ns, "link", "set", "lo", "up")
        down = Direction(peer_fd, delay_ms / 1000, jitter_ms / 1000, loss, mbit)  # towards the namespace
        up = Direction(host_fd, delay_ms / 1000, jitter_ms / 1000, 0.0, mbit)
        stop = []
        signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
        print("ready", ns, HOST, PEER, flush=True)
        while not stop:
            now = time.monotonic()
            dues = [d for d in (down.next_due(), up.next_due()) if d is not None]
            wait = max(0.0, min(dues) - now) if dues else 0.5
            try:
                readable, _, _ = select.select([host_fd, peer_fd, sys.stdin], [], [], wait)
            except InterruptedError:
                continue
            now = time.monotonic()
            if sys.stdin in readable and not sys.stdin.buffer.read1(4096):
                break
            for fd, direction in ((host_fd, down), (peer_fd, up)):
                if fd in readable:
                    for _ in range(256):
                        try:
                            direction.take(os.read(fd, 65536), now)
                        except BlockingIOError:
                            break
            down.flush(now)
            up.flush(now)
        print(f"link: {down.sent} packets to the namespace, {down.dropped} dropped", file=sys.stderr, flush=True)
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["ip", "link", "del", host_dev], capture_output=True)


if __name__ == "__main__":
    main()
