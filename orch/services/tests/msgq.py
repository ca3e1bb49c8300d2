#!/usr/bin/python3
# Agent's message queue through the C library (ctypes), as agent sees it:
#   msgq.py ROOT read   prints each waiting message as "TYPE HEX" (the raw
#                       bytes msgrcv gave, NUL included), taking them out
#   msgq.py ROOT watch  the same lines, appended to ROOT/var/log/agentq.log
#                       as each message comes (as agent reads, waiting)
#   msgq.py ROOT fill   posts messages until the queue is full
#   msgq.py ROOT send TYPE TEXT...
#                       posts each TEXT with its NUL as one message of TYPE
#                       (as orch and agent itself post commands)
import ctypes
import sys

IPC_CREAT, IPC_NOWAIT = 0o1000, 0o4000
libc = ctypes.CDLL(None, use_errno=True)
libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]


class Msg(ctypes.Structure):
    _fields_ = [("type", ctypes.c_long), ("text", ctypes.c_char * 8192)]


key = libc.ftok((sys.argv[1] + "/etc/tr069/param.xml").encode(), 255)
q = libc.msgget(key, IPC_CREAT)
if q < 0:
    sys.exit("msgget failed")
m = Msg()
if sys.argv[2] == "read":
    while True:
        n = libc.msgrcv(q, ctypes.byref(m), 8192, 0, IPC_NOWAIT)
        if n < 0:
            break
        print("%d %s" % (m.type, ctypes.string_at(ctypes.addressof(m) + ctypes.sizeof(ctypes.c_long), n).hex()))
elif sys.argv[2] == "watch":
    with open(sys.argv[1] + "/var/log/agentq.log", "a") as log:
        while True:
            n = libc.msgrcv(q, ctypes.byref(m), 8192, 0, 0)
            if n >= 0:
                log.write("%d %s\n" % (m.type, ctypes.string_at(ctypes.addressof(m) + ctypes.sizeof(ctypes.c_long), n).hex()))
                log.flush()
elif sys.argv[2] == "send":
    m.type = int(sys.argv[3])
    for text in sys.argv[4:]:
        data = text.encode()
        if len(data) + 1 > 8192:
            sys.exit("text too long")
        ctypes.memmove(ctypes.addressof(m) + Msg.text.offset, data + b"\0", len(data) + 1)
        if libc.msgsnd(q, ctypes.byref(m), len(data) + 1, 0) != 0:
            sys.exit("msgsnd failed")
else:
    m.type = 3
    for size in (1000, 100, 10, 1):
        m.text = b"x" * (size - 1)
        while libc.msgsnd(q, ctypes.byref(m), size, IPC_NOWAIT) == 0:
            pass
