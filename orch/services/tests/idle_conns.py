#!/usr/bin/env python3
"""Idle connections to a web server, as a LAN host filling it would make.

usage: idle_conns.py HOST COUNT SECONDS
Keeps COUNT connections to HOST:80 open for SECONDS, sending nothing, and
opens a new one for each the server ends. Prints "longest S ended N": the
longest any connection stayed established (those still open at the end
count with their age) and how many the server ended.
"""
import selectors
import socket
import sys
import time


def main():
    host, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    sel = selectors.DefaultSelector()
    since = {}  # established connections: when
    pending = set()
    longest, ended = 0.0, 0

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect((host, 80))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        pending.add(s)
        sel.register(s, selectors.EVENT_WRITE)

    end = time.monotonic() + seconds
    filled = 0.0
    while time.monotonic() < end:
        # New ones twice a second: a refused connection ends at once.
        if time.monotonic() - filled >= 0.5:
            filled = time.monotonic()
            for _ in range(count - len(since) - len(pending)):
                open_one()
        for key, _ in sel.select(timeout=0.2):
            s, now = key.fileobj, time.monotonic()
            if s in pending:
                pending.discard(s)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    since[s] = now
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                sel.unregister(s)
                s.close()
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            longest = max(longest, now - since.pop(s))
            ended += 1
            sel.unregister(s)
            s.close()
    now = time.monotonic()
    for t in since.values():
        longest = max(longest, now - t)
    print("longest %.1f ended %d" % (longest, ended))


main()
