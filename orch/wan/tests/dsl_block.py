#!/usr/bin/env python3
"""Writes an ADSL statistics block (4544 bytes, fields big-endian as the
emulated driver's state file holds them) built with struct at the driver's
offsets: dsl_block.py OUT NAME=VALUE ... [-- OUT NAME=VALUE ...] ..."""
import struct
import sys

FIELDS = {  # name: (offset, struct code)
    "ds_snr": (4, "i"), "ds_attn": (8, "i"), "defect": (12, "i"), "us_pwr": (16, "i"),
    "ds_attainable": (20, "i"), "latency": (1248, "B"), "modulation": (1249, "B"),
    "trellis": (1250, "B"), "ds_bpf": (1252, "H"), "us_bpf": (1258, "H"), "trellis2": (1264, "B"),
    "training": (1988, "B"), "us_snr": (2704, "i"), "us_attn": (2708, "i"), "ds_pwr": (2716, "i"),
    "us_attainable": (2720, "i"), "rate_flag": (2793, "B"), "annexm": (2940, "I"),
    "ds_rate": (2944, "i"), "us_rate": (2948, "i"), "transport": (3015, "B"),
}

def write(out, fields):
    block = bytearray(4544)
    for arg in fields:
        name, value = arg.split("=", 1)
        offset, code = FIELDS[name]
        struct.pack_into(">" + code, block, offset, int(value))
    with open(out, "wb") as f:
        f.write(block)


args = sys.argv[1:]
while args:
    end = args.index("--") if "--" in args else len(args)
    write(args[0], args[1:end])
    args = args[end + 1:]
