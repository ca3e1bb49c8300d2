#!/usr/bin/env python3
"""Run inside a fresh network namespace: fw_mcast_recv.py DRIVER FILE PACKETSIZE
Brings lo up with a multicast route, receives with a plain Python socket the
packets that DRIVER sends of FILE, checks every header field and the
reassembled bytes; then has DRIVER receive its own packets and compares the
file it rebuilt. Prints "ok" and the packet count."""
import socket
import struct
import subprocess
import sys
import zlib

driver, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo"], check=True)
group = "239.1.2.3"
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((group, 0))
port = sock.getsockname()[1]
mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
sock.settimeout(5)
subprocess.run([driver, "send", group, str(port), str(size), path], check=True)

data = open(path, "rb").read()
per = size - 40
last = len(data) // per
got = b""
for k in range(last + 1):
    pkt = sock.recv(65536)
    assert len(pkt) == size, (k, len(pkt))
    f = struct.unpack(">10I", pkt[:40])
    n = min(per, len(data) - k * per)
    want = (0x41A71E51, 0, size, last, len(data), zlib.crc32(data) & 0xFFFFFFFF,
            k, n, k * per, zlib.crc32(data[k * per:k * per + n]) & 0xFFFFFFFF)
    assert f == want, (k, f, want)
    assert pkt[40 + n:] == bytes(size - 40 - n), k
    got += pkt[40:40 + n]
assert got == data

# The toolkit's own receiver (the namespace is private: any port is free).
out = path + ".received"
rx = subprocess.Popen([driver, "recv", group, "45678", str(last + 1), out],
                      stdout=subprocess.PIPE, text=True)
assert rx.stdout.readline() == "ready\n"
subprocess.run([driver, "send", group, "45678", str(size), path], check=True)
assert rx.wait(timeout=10) == 0
assert open(out, "rb").read() == data
print("ok %d" % (last + 1))
