#!/usr/bin/env python3
"""One DNS question over UDP, as a LAN host's resolver asks it.

usage: dns_query.py SERVER NAME TYPE [TIMEOUT_S]
Prints "RCODE ANSWERS" (the answer's code by name and its count of answer
records), or "timeout" when no answer came in time.
"""
import random
import socket
import struct
import sys

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28, "SRV": 33, "ANY": 255}
RCODES = {0: "NOERROR", 1: "FORMERR", 2: "SERVFAIL", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED"}


def main():
    server, name, qtype = sys.argv[1], sys.argv[2], TYPES[sys.argv[3]]
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    ident = random.randint(0, 0xFFFF)
    question = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\0"
    query = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(query, (server, 53))
        try:
            while True:
                reply = s.recv(4096)
                if len(reply) >= 12 and struct.unpack(">H", reply[:2])[0] == ident:
                    break
        except socket.timeout:
            print("timeout")
            return
    rcode = reply[3] & 0x0F
    print(RCODES.get(rcode, str(rcode)), struct.unpack(">H", reply[6:8])[0])


main()
