#!/usr/bin/env python3
"""A scripted ACS for the engine's session tests.

Listens on one or more TCP ports of 127.0.0.1. Every accepted connection
plays the next script of the script file (a JSON list of scripts; when
they run out, the default script); a script is a list of steps:

  {"expect": "Inform"}         read one request; its body must hold the method
                               (or one of "A|B")
  {"expect": ""}               read one request whose body is empty
  {"inform_response": N}       answer an InformResponse with MaxEnvelopes N
                               (options: "id", "chunked", "split" seconds,
                               "cookie", "hold": 1, "raw_body")
  {"empty": 204}               answer 204 No Content (or 200 with no body)
  {"status": 401, "auth": "basic"|"digest"}
  {"status": 302|307, "location": URL}
  {"status": 503, "retry_after": S}
  {"status": 408}
  {"raw": TEXT}                write TEXT as it is
  {"pause": S}                 wait S seconds
  {"until": PATH}              wait until the file PATH exists (at most 60 s,
                               scaled by GW_TEST_TIME_SCALE)
  {"close": true}              close the connection now

Every request is saved: OUT/req-<n>.xml holds its body, OUT/requests.log
one JSON line per request (n, time, local and peer ports, connection
number, request line, headers, body length, method found), OUT/summary.log
one tab-separated line per request: n, time, peer port, port, method (or
"-"), body length, Content-Length, Host, Authorization, connection. A script step
that sees something else logs {"error": ...} and closes the connection.
"""
import hashlib
import json
import os
import re
import select
import socket
import sys
import threading
import time

OUT = None
LOCK = threading.Lock()
COUNTER = {"req": 0, "conn": 0}
SCRIPTS = []
DEFAULT = [{"expect": "Inform"}, {"inform_response": 1}, {"expect": ""}, {"empty": 204}]


def log(obj):
    with LOCK:
        with open(os.path.join(OUT, "requests.log"), "a") as f:
            f.write(json.dumps(obj) + "\n")


def read_request(conn, buf, since=None):
    # since: when the bytes already in buf came (a request sent before the
    # answer to the one before arrives with it, or behind it in one read).
    first = (since or time.time()) if buf else None  # arrival of the request's first bytes
    last = since
    while b"\r\n\r\n" not in buf:
        d = conn.recv(65536)
        if not d:
            return None, buf, None
        last = time.time()
        if first is None:
            first = last
        buf += d
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0") or 0)
    while len(rest) < n:
        d = conn.recv(65536)
        if not d:
            break
        last = time.time()
        rest += d
    body, buf = rest[:n], rest[n:]
    return (lines[0], headers, body, head, first), buf, (last if buf else None)


def method_of(body):
    m = re.search(rb"<(?:[\w.-]+:)?Body[^>]*>\s*<(?:[\w.-]+:)?(\w+)[\s>/]", body)
    return m.group(1).decode() if m else ""


def send_response(conn, status, reason, headers, body=b"", chunked=False, split=0):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for k, v in headers:
        head += "%s: %s\r\n" % (k, v)
    if chunked:
        head += "Transfer-Encoding: chunked\r\n\r\n"
        half = len(body) // 2
        data = b""
        for part in (body[:half], body[half:]):
            data += b"%x\r\n" % len(part) + part + b"\r\n"
        data += b"0\r\n\r\n"
    else:
        head += "Content-Length: %d\r\n\r\n" % len(body)
        data = body
    wire = head.encode() + data
    if split:
        cut = len(wire) // 2
        conn.sendall(wire[:cut])
        time.sleep(split)
        conn.sendall(wire[cut:])
    else:
        conn.sendall(wire)


def inform_response(n, ident="inform", hold=0):
    hold_el = "<cwmp:HoldRequests>%d</cwmp:HoldRequests>" % hold if hold else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:cwmp="urn:dslforum-org:cwmp-1-0">'
            '<soap:Header><cwmp:ID soap:mustUnderstand="1">%s</cwmp:ID>%s</soap:Header>'
            '<soap:Body><cwmp:InformResponse><MaxEnvelopes>%d</MaxEnvelopes></cwmp:InformResponse>'
            '</soap:Body></soap:Envelope>' % (ident, hold_el, n)).encode()


def serve(conn, addr, lport):
    with LOCK:
        COUNTER["conn"] += 1
        cno = COUNTER["conn"]
        script = SCRIPTS.pop(0) if SCRIPTS else DEFAULT
    log({"conn": cno, "open": time.time(), "peer_port": addr[1], "port": lport})
    buf, since = b"", None
    answered = 0.0  # when the last answer was handed to the socket
    try:
        for step in script:
            if "expect" in step:
                req, buf, since = read_request(conn, buf, since)
                if req is None:
                    log({"conn": cno, "error": "closed while expecting %s" % step["expect"]})
                    return
                line, headers, body, head, first = req
                with LOCK:
                    COUNTER["req"] += 1
                    n = COUNTER["req"]
                with open(os.path.join(OUT, "req-%d.xml" % n), "wb") as f:
                    f.write(body)
                m = method_of(body)
                with LOCK:
                    with open(os.path.join(OUT, "summary.log"), "a") as f:
                        f.write("\t".join(str(x) for x in (
                            n, "%.3f" % time.time(), addr[1], lport, m or "-", len(body),
                            headers.get("content-length", "-"), headers.get("host", "-"),
                            headers.get("authorization", "-"), cno)) + "\n")
                log({"n": n, "conn": cno, "time": time.time(), "peer_port": addr[1], "port": lport,
                     "line": line, "headers": headers, "length": len(body), "method": m,
                     "first": first, "answered": answered})
                want = step["expect"]
                if (want == "" and len(body) != 0) or (want and m not in want.split("|")):
                    log({"conn": cno, "error": "expected %r, got %r" % (want, m)})
                    return
            elif "inform_response" in step:
                hdrs = [("Content-Type", "text/xml; charset=utf-8")]
                if step.get("cookie"):
                    hdrs.append(("Set-Cookie", step["cookie"]))
                body = step["raw_body"].encode() if "raw_body" in step else inform_response(
                    step["inform_response"], step.get("id", "inform"), step.get("hold", 0))
                answered = time.time()  # before the write: the peer may answer before it returns
                send_response(conn, 200, "OK", hdrs, body, step.get("chunked", False), step.get("split", 0))
            elif "empty" in step:
                answered = time.time()
                send_response(conn, step["empty"], "No Content" if step["empty"] == 204 else "OK", [])
            elif "status" in step:
                st = step["status"]
                hdrs = []
                if st == 401:
                    if step.get("auth") == "digest":
                        hdrs.append(("WWW-Authenticate", 'Digest realm="acs", nonce="%s", qop="auth", algorithm=MD5'
                                     % hashlib.md5(str(time.time()).encode()).hexdigest()))
                    else:
                        hdrs.append(("WWW-Authenticate", 'Basic realm="acs"'))
                if "location" in step:
                    hdrs.append(("Location", step["location"]))
                if "retry_after" in step:
                    hdrs.append(("Retry-After", str(step["retry_after"])))
                send_response(conn, st, "Status", hdrs)
            elif "raw" in step:
                conn.sendall(step["raw"].encode())
            elif "pause" in step:
                time.sleep(step["pause"])
            elif "until" in step:
                deadline = time.time() + 60 * float(os.environ.get("GW_TEST_TIME_SCALE", "1") or 1)
                while not os.path.exists(step["until"]) and time.time() < deadline:
                    time.sleep(0.05)
            elif "close" in step:
                return
        # Wait for the agent to close its side.
        conn.settimeout(5)
        while conn.recv(65536):
            pass
    except OSError as e:
        log({"conn": cno, "error": str(e)})
    finally:
        try:
            conn.close()
        except OSError:
            pass
        log({"conn": cno, "closed": time.time()})


def main():
    global OUT, SCRIPTS
    OUT = sys.argv[1]
    script_file = sys.argv[2]
    ports = [int(p) for p in sys.argv[3:]] or [7547]
    os.makedirs(OUT, exist_ok=True)
    if os.path.exists(script_file):
        with open(script_file) as f:
            SCRIPTS = json.load(f)
    socks = []
    for p in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", p))
        s.listen(16)
        socks.append(s)
    with open(os.path.join(OUT, "ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    while True:
        r, _, _ = select.select(socks, [], [])
        for s in r:
            conn, addr = s.accept()
            threading.Thread(target=serve, args=(conn, addr, s.getsockname()[1]), daemon=True).start()


if __name__ == "__main__":
    main()
