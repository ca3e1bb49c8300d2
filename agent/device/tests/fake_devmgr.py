#!/usr/bin/env python3
"""A recording devmgr: binds ROOT/var/socks/comm_devmgr.sock, decodes every
key-list datagram on its own (big-endian), logs it as one JSON line and
answers from a table of rules (JSON): a list of
  {"key": K, "value": V (optional), "status": S, "items": [[k, v], ...],
   "silent": bool, "forge": bool, "times": N (optional)}
The first rule whose key equals the key of any item of the datagram (and
whose value, when given, equals that item's value) answers; with "forge" a
reply with the same sequence number and the item "forged" is sent first
from another socket. Without a matching rule the answer is status 0, no
items. Usage: fake_devmgr.py ROOT RULES LOG READYFILE"""
import json
import os
import socket
import struct
import sys
import time

TYPES = ["query", "get", "set", "command", "response"]


def decode(data):
    seq = struct.unpack(">I", data[0:4])[0]
    src = data[4:36].split(b"\0")[0].decode()
    dst = data[36:68].split(b"\0")[0].decode()
    kind, status = struct.unpack(">II", data[68:76])
    pos, items = 76, []
    while pos < len(data):
        fields = []
        for _ in range(3):
            (n,) = struct.unpack(">I", data[pos:pos + 4])
            fields.append(data[pos + 4:pos + 4 + n])
            pos += 4 + n
        items.append([fields[0].decode(), fields[1].decode(), fields[2].decode("latin-1")])
    return {"seq": seq, "src": src, "dst": dst, "kind": kind, "status": status, "items": items}


def encode(seq, src, dst, status, items):
    out = struct.pack(">I", seq) + src.encode().ljust(32, b"\0") + dst.encode().ljust(32, b"\0")
    out += struct.pack(">II", 0, status)
    for key, value in items:
        fields = [b"response", key.encode(), value.encode() or b"\0"]
        for f in fields:
            out += struct.pack(">I", len(f)) + f
    return out


def main():
    root, rules_path, log_path, ready = sys.argv[1:5]
    with open(rules_path) as f:
        rules = json.load(f)
    path = os.path.join(root, "var/socks/comm_devmgr.sock")
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    forger = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    forger.bind(os.path.join(root, "var/socks/comm_forger.sock"))
    log = open(log_path, "a")
    open(ready, "w").close()
    while True:
        data, sender = sock.recvfrom(65536)
        msg = decode(data)
        msg["hex"] = data.hex()
        msg["time"] = time.monotonic()
        # Where the request came from, and whether that socket is still
        # bound while its answer is awaited.
        msg["sender"] = sender
        msg["sender_bound"] = bool(sender) and os.path.exists(sender)
        log.write(json.dumps(msg) + "\n")
        log.flush()
        rule = None
        for r in rules:
            if r.get("times", 1) <= 0:
                continue
            if any(i[1] == r["key"] and ("value" not in r or i[2] == r["value"]) for i in msg["items"]):
                rule = r
                break
        if rule and "times" in rule:
            rule["times"] -= 1
        if rule and rule.get("silent"):
            continue
        status = rule.get("status", 0) if rule else 0
        items = rule.get("items", []) if rule else []
        if rule and rule.get("forge"):
            forger.sendto(encode(msg["seq"], "devmgr", msg["src"], 0, [["forged", "forged"]]), sender)
        sock.sendto(encode(msg["seq"], "devmgr", msg["src"], status, items), sender)


main()
