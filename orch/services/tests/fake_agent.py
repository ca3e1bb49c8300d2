#!/usr/bin/python3
# Fake agent for the TR-069 module's tests: listens on TCP port 1234 (the
# liveness port orch connects to) and notes its start in
# $GW_ROOT/var/log/fakeagent.log. The test itself reads agent's queue.
import os
import socket

s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 1234))
s.listen(64)
with open(os.environ["GW_ROOT"] + "/var/log/fakeagent.log", "a") as log:
    log.write("start %d\n" % os.getpid())
while True:
    c, _ = s.accept()
    c.close()
