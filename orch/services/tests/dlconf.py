#!/usr/bin/python3
# Records of the TR-069 exchange files, big-endian, with python struct:
#   dlconf.py show FILE            dl.conf: "state" then, for state 1,
#                                  "key|fault|string|start|complete"
#   dlconf.py tmr FILE             tmr.conf: "key|due"
#   dlconf.py download FILE KEY URL   writes dl.conf state 0 with a Download
import struct
import sys


def text(b):
    return b.split(b"\0", 1)[0].decode()


cmd, path = sys.argv[1], sys.argv[2]
if cmd == "show":
    data = open(path, "rb").read()
    (state,) = struct.unpack(">i", data[:4])
    print(state)
    if state == 1:
        key, fault, string, start, done = struct.unpack(">33s3xi257s3xii", data[4:4 + 308])
        print("%s|%d|%s|%d|%d" % (text(key), fault, text(string), start, done))
elif cmd == "tmr":
    key, due = struct.unpack(">36si", open(path, "rb").read())
    print("%s|%d" % (text(key), due))
elif cmd == "download":
    rec = struct.pack(">33s65s257s257s257s3xI257s3xI257s257s2x", sys.argv[3].encode(), b"1 Firmware Upgrade Image",
                      sys.argv[4].encode(), b"", b"", 0, b"", 0, b"", b"")
    assert len(rec) == 1656
    with open(path, "wb") as f:
        f.write(struct.pack(">i", 0) + rec)
