#!/usr/bin/env python3
"""Idle connections to a web server, as a LAN host filling it would make.

usage: idle_conns.py [--once] HOST COUNT SECONDS [SOURCE...]
Keeps COUNT connections to HOST:80 open for SECONDS, sending nothing, and
opens a new one for each the server ends; with SOURCEs (this host's
addresses) the connections are made from each in turn. Prints "longest S
ended N": the longest any connection stayed established (those still open
at the end count with their age) and how many the server ended. With
--once the COUNT connections are opened only once, it returns as soon as
all have ended, and the line goes on with "after" and how long each ended
one stayed established, shortest first.
"""
import itertools
import selectors
import socket
import sys
import time


def main():
    args = sys.argv[1:]
    once = args[:1] == ["--once"]
    if once:
        args = args[1:]
    host, count, seconds = args[0], int(args[1]), float(args[2])
    sources = itertools.cycle(args[3:] or [None])
    sel = selectors.DefaultSelector()
    since = {}  # established connections: when
    pending = set()
    lasted = []  # each ended connection: how long it stayed established

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            source = next(sources)
            if source:
                s.bind((source, 0))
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
    opened = False
    while time.monotonic() < end:
        # New ones twice a second: a refused connection ends at once.
        if not opened and time.monotonic() - filled >= 0.5:
            filled = time.monotonic()
            for _ in range(count - len(since) - len(pending)):
                open_one()
            opened = once
        if once and not since and not pending:
            break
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
            lasted.append(now - since.pop(s))
            sel.unregister(s)
            s.close()
    now = time.monotonic()
    longest = max(lasted + [now - t for t in since.values()] + [0.0])
    line = "longest %.1f ended %d" % (longest, len(lasted))
    if once:
        line += " after" + "".join(" %.2f" % t for t in sorted(lasted))
    print(line)


main()
