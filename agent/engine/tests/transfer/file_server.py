#!/usr/bin/env python3
"""File server of the transfer tests: argv port, folder. Every request is
appended to folder/requests.log as one JSON line (method, path, headers,
body length, body). Paths:
  /files/NAME        the file folder/NAME, with Content-Length
  /chunked/NAME      the file, chunked
  /cut/NAME          Content-Length 5000, 3000 bytes, then the connection closes
  /slow/NAME         the file's length and its first 1000 bytes, then
                     folder/slow.sent, and nothing more until the client
                     goes (at most 120 s)
  /notfound          404 whose page mentions "200 OK"
  /moved             302 to /files/web.bin
  /digest/...        Digest (user "u", password "p", realm "files", qop auth,
                     checked with hashlib), then as above without the prefix
  /basic/...         Basic for u:p, then as above
  /log               a POST is taken (200)
"""
import base64
import hashlib
import http.server
import json
import os
import re
import select
import sys
import threading

PORT, FOLDER = int(sys.argv[1]), sys.argv[2]
LOCK = threading.Lock()
NONCE = "a1b2c3d4e5f60718293a4b5c6d7e8f90"


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


class Tee:
    """The request's header lines as they came, for the exact texts."""

    def __init__(self, f):
        self.f, self.raw = f, b""

    def readline(self, *a):
        line = self.f.readline(*a)
        self.raw += line
        return line

    def read(self, *a):
        return self.f.read(*a)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def setup(self):
        super().setup()
        self.rfile = Tee(self.rfile)

    def log_message(self, *args):
        pass

    def record(self, body=b""):
        entry = {"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                 "raw": self.rfile.raw.decode("latin-1"), "length": len(body),
                 "body": body.decode("latin-1")}
        with LOCK, open(os.path.join(FOLDER, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def send(self, code, body, extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def digest_ok(self, method):
        h = self.headers.get("Authorization", "")
        if not h.startswith("Digest "):
            return False
        f = dict((m.group(1), m.group(2) if m.group(2) is not None else m.group(3))
                 for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', h[7:]))
        ha1 = md5("u:files:p")
        ha2 = md5(method + ":" + f.get("uri", ""))
        want = md5(":".join([ha1, f.get("nonce", ""), f.get("nc", ""), f.get("cnonce", ""), f.get("qop", ""), ha2]))
        return f.get("response") == want and f.get("uri") == self.path and f.get("username") == "u"

    def basic_ok(self):
        return self.headers.get("Authorization", "") == "Basic " + base64.b64encode(b"u:p").decode()

    def handle_any(self, body=b""):
        self.record(body)
        path = self.path
        if path.startswith("/digest/"):
            if not self.digest_ok(self.command):
                return self.send(401, b"no", [("WWW-Authenticate",
                                               'Digest realm="files", nonce="%s", qop="auth", algorithm=MD5' % NONCE)])
            path = path[len("/digest"):]
        elif path.startswith("/basic/"):
            if not self.basic_ok():
                return self.send(401, b"no", [("WWW-Authenticate", 'Basic realm="files"')])
            path = path[len("/basic"):]
        if path == "/log":
            return self.send(200, b"taken")
        if path == "/notfound":
            return self.send(404, b"<html>not here, no 200 OK</html>")
        if path == "/moved":
            return self.send(302, b"", [("Location", "/files/web.bin")])
        kind, _, name = path[1:].partition("/")
        try:
            with open(os.path.join(FOLDER, "files", os.path.basename(name)), "rb") as f:
                data = f.read()
        except OSError:
            return self.send(404, b"none")
        if kind == "files":
            return self.send(200, data)
        if kind == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 1000):
                part = data[i:i + 1000]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if kind == "cut":
            self.send_response(200)
            self.send_header("Content-Length", "5000")
            self.end_headers()
            self.wfile.write(data[:3000])
            return
        if kind == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:1000])
            self.wfile.flush()
            open(os.path.join(FOLDER, "slow.sent"), "w").close()
            for _ in range(600):
                r, _, _ = select.select([self.connection], [], [], 0.2)
                if r and not self.connection.recv(1):
                    break
            return
        self.send(404, b"none")

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0").strip() or 0)
        self.handle_any(self.rfile.read(n))


http.server.ThreadingHTTPServer.allow_reuse_address = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
open(os.path.join(FOLDER, "ready"), "w").close()
server.serve_forever()
