#!/usr/bin/python3
# A small SNTP server for tests: answers every client request (mode 3) on
# UDP port 123 with a server answer (mode 4, stratum 2) carrying this
# machine's time; writes READY_FILE once it listens.
import os
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800


def stamp(t):
    secs = int(t)
    return struct.pack("!II", secs + NTP_EPOCH, int((t - secs) * (1 << 32)) & 0xFFFFFFFF)


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 123))
    with open(sys.argv[1], "w") as f:
        f.write("ready\n")
    while True:
        data, peer = sock.recvfrom(1024)
        if len(data) < 48 or data[0] & 7 != 3:
            continue
        while len(sys.argv) > 2 and not os.path.exists(sys.argv[2]):
            time.sleep(0.02)
        now = time.time()
        version = (data[0] >> 3) & 7
        head = struct.pack("!BBbb", (version << 3) | 4, 2, 6, -20)
        head += struct.pack("!II", 0, 0) + b"LOCL"
        sock.sendto(head + stamp(now) + data[40:48] + stamp(now) + stamp(time.time()), peer)


main()
