#!/usr/bin/env python3
"""Builds a firmware image on its own: fw_mkimage.py OUT VERSION TYPE:FILE ...
Sections are laid out in the order given; header and CRCs as the format says
(big-endian, zlib CRC-32)."""
import struct
import sys
import zlib

out, version = sys.argv[1], int(sys.argv[2], 0)
slots = [(0xFFFFFFFF, 0, 0, 0)] * 10
body = b""
for arg in sys.argv[3:]:
    t, path = arg.split(":", 1)
    data = open(path, "rb").read()
    slots[int(t)] = (int(t), len(body), len(data), zlib.crc32(data) & 0xFFFFFFFF)
    body += data
head = struct.pack(">II", 0x41A71E51, version)
for s in slots:
    head += struct.pack(">IIII", *s)
open(out, "wb").write(head + body)
