#!/usr/bin/env python3
"""A TFTP server that takes write requests (octet mode): argv port, folder.
Each file is stored under folder by its base name; every request is logged
to folder/requests.log as "WRQ name mode"."""
import os
import socket
import struct
import sys

PORT, FOLDER = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", PORT))
open(os.path.join(FOLDER, "ready"), "w").close()
while True:
    pkt, peer = s.recvfrom(65536)
    op = struct.unpack(">H", pkt[:2])[0]
    parts = pkt[2:].split(b"\0")
    name, mode = parts[0].decode("latin-1"), parts[1].decode("latin-1") if len(parts) > 1 else ""
    with open(os.path.join(FOLDER, "requests.log"), "a") as log:
        log.write("%s %s %s\n" % ("WRQ" if op == 2 else "OP%d" % op, name, mode))
    if op != 2:
        s.sendto(struct.pack(">HH", 5, 4) + b"only writes\0", peer)
        continue
    t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t.bind(("127.0.0.1", 0))
    t.settimeout(5)
    t.sendto(struct.pack(">HH", 4, 0), peer)
    data, block = b"", 1
    try:
        while True:
            p, _ = t.recvfrom(65536)
            if struct.unpack(">HH", p[:4]) != (3, block):
                continue
            data += p[4:]
            t.sendto(struct.pack(">HH", 4, block), peer)
            block = (block + 1) & 0xFFFF
            if len(p) - 4 < 512:
                break
        with open(os.path.join(FOLDER, os.path.basename(name)), "wb") as f:
            f.write(data)
    except socket.timeout:
        pass
    t.close()
