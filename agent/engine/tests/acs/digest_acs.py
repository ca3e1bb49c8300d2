#!/usr/bin/env python3
"""An ACS that checks HTTP Digest on every request, for the real agent.

  digest_acs.py OUT SESSIONS.json [ADDRESS:]PORT [BUILDER.py]

It listens on ADDRESS (127.0.0.1 when none is given).

SESSIONS.json is a list of sessions, each {"user": U, "password": P,
"rpcs": [BODY, ...], "event": E}: the credentials every request of the
session must answer with, and the envelopes sent after the Inform's session
opens (one per request of the agent, the empty POST first), then 204. An
rpc that is an object, not a text, is made when it is due by BUILDER's
build(RPC, ANSWERS) from the agent's answers so far in the session (in
order, the empty POST left out), and kept as OUT/sent-<RPC["n"]>.xml. A
session with "hold": K writes OUT/held before it sends its envelope K
(from 0) and sends it once OUT/go exists (at most 300 s later). An
Inform opens the next session, when it carries the text E (if given);
another Inform gets a session of no requests ("f" in the summary) with the
same credentials. A request whose Authorization does not check out against
that session's credentials (or the next one's, for an Inform) gets a 401
with a fresh challenge (qop "auth", algorithm MD5) and changes nothing.

OUT/req-<n>.xml holds the body of every request taken; OUT/summary.log one
tab-separated line per request: n (or "-" for a refused one), session
(1, 2 ...),
method (or "-"), the user name's length in its Authorization ("-" when it
had none) and "ok" or "401".
"""
import hashlib
import importlib.util
import json
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_acs import method_of, read_request  # noqa: E402

OUT = None
BUILD = None
LOCK = threading.Lock()
STATE = {"sessions": [], "current": None, "index": 0, "req": 0, "nonces": set(), "sent": 0, "answers": []}


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def digest_params(value):
    if not value.lower().startswith("digest "):
        return None
    out = {}
    for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value[7:]):
        out[m.group(1)] = m.group(2) if m.group(2) is not None else m.group(3)
    return out


def authentic(p, session, method):
    if p is None or session is None:
        return False
    if p.get("username") != session["user"] or p.get("nonce") not in STATE["nonces"] or p.get("realm") != "acs":
        return False
    ha1 = md5("%s:acs:%s" % (session["user"], session["password"]))
    ha2 = md5("%s:%s" % (method, p.get("uri", "")))
    if p.get("qop"):
        want = md5(":".join([ha1, p["nonce"], p.get("nc", ""), p.get("cnonce", ""), p["qop"], ha2]))
    else:
        want = md5(":".join([ha1, p["nonce"], ha2]))
    return p.get("response") == want


def send(conn, status, reason, headers=(), body=b""):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for k, v in headers:
        head += "%s: %s\r\n" % (k, v)
    head += "Content-Length: %d\r\n\r\n" % len(body)
    conn.sendall(head.encode() + body)


def summary(*fields):
    with open(os.path.join(OUT, "summary.log"), "a") as f:
        f.write("\t".join(str(x) for x in fields) + "\n")


def inform_response():
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:cwmp="urn:dslforum-org:cwmp-1-0">'
            '<soap:Header><cwmp:ID soap:mustUnderstand="1">inform</cwmp:ID></soap:Header>'
            '<soap:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>'
            '</soap:Body></soap:Envelope>').encode()


def serve(conn):
    buf, since = b"", None
    try:
        while True:
            req, buf, since = read_request(conn, buf, since)
            if req is None:
                return
            line, headers, body = req[:3]
            m = method_of(body)
            auth = headers.get("authorization")
            p = digest_params(auth) if auth else None
            hold = False
            with LOCK:
                s = STATE
                filler = False
                if m == "Inform":
                    session = s["sessions"][s["index"]] if s["index"] < len(s["sessions"]) else None
                    # An Inform without the session's event (a periodic one, a
                    # value change) gets a session of its own with no requests.
                    filler = bool(session and session.get("event") and session["event"].encode() not in body)
                else:
                    session = s["current"]
                ulen = len(p.get("username", "")) if p else "-"
                if not authentic(p, session, line.split(" ")[0]):
                    nonce = md5(os.urandom(16).hex())
                    s["nonces"].add(nonce)
                    summary("-", s["index"], m or "-", ulen, "401")
                    send(conn, 401, "Unauthorized",
                         [("WWW-Authenticate", 'Digest realm="acs", nonce="%s", qop="auth", algorithm=MD5' % nonce)])
                    continue
                s["req"] += 1
                n = s["req"]
                with open(os.path.join(OUT, "req-%d.xml" % n), "wb") as f:
                    f.write(body)
                if m == "Inform":
                    s["current"] = dict(session, rpcs=[]) if filler else session
                    s["index"] += 0 if filler else 1
                    s["sent"] = 0
                    s["answers"] = []
                    s["filler"] = filler
                else:
                    s["answers"].append(body.decode("utf-8", "replace"))
                summary(n, "f" if s.get("filler") else s["index"], m or "-", ulen, "ok")
                if m == "Inform":
                    send(conn, 200, "OK", [("Content-Type", "text/xml; charset=utf-8")], inform_response())
                elif s["current"] and s["sent"] < len(s["current"]["rpcs"]):
                    rpc = s["current"]["rpcs"][s["sent"]]
                    hold = s["current"].get("hold") == s["sent"]
                    s["sent"] += 1
                    if not isinstance(rpc, str):
                        made = BUILD(rpc, s["answers"][1:])
                        with open(os.path.join(OUT, "sent-%d.xml" % rpc["n"]), "w") as f:
                            f.write(made)
                        rpc = made
                    if not hold:
                        send(conn, 200, "OK", [("Content-Type", "text/xml; charset=utf-8")], rpc.encode())
                else:
                    send(conn, 204, "No Content")
            if hold:
                # The session waits on its answer; other connections go on.
                open(os.path.join(OUT, "held"), "w").close()
                for _ in range(6000):
                    if os.path.exists(os.path.join(OUT, "go")):
                        break
                    time.sleep(0.05)
                send(conn, 200, "OK", [("Content-Type", "text/xml; charset=utf-8")], rpc.encode())
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global OUT, BUILD
    OUT, sessions = sys.argv[1], sys.argv[2]
    addr, _, port = sys.argv[3].rpartition(":")
    if len(sys.argv) > 4:
        spec = importlib.util.spec_from_file_location("builder", sys.argv[4])
        builder = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(builder)
        BUILD = builder.build
    os.makedirs(OUT, exist_ok=True)
    with open(sessions) as f:
        STATE["sessions"] = json.load(f)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr or "127.0.0.1", int(port)))
    s.listen(16)
    with open(os.path.join(OUT, "ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
