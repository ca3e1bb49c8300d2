#!/usr/bin/env python3
# A scripted update server on 127.0.0.1:80 for the firmware update tests.
# usage: update_server.py DIR
# Each connection plays the reply that DIR/reply holds when it comes in:
# its first line is the mode, the rest the payload bytes.
#   raw       sends the payload and closes
#   trickle   sends the payload, then one byte a second
#   endless   sends the payload, then header lines without end
#   silent    reads the request and never answers
# Each POST is written to DIR/post<N> (N from 1) as it came, and its
# document as ElementTree reads it to DIR/post<N>.parsed ("root=", the
# root's "version=", then "<child>=<text>" for each child of cpe, or
# "error=" when it does not parse); DIR/ready appears once it listens.
import os
import socket
import sys
import threading
import time
import xml.etree.ElementTree as ET

folder = sys.argv[1]
lock = threading.Lock()
posts = 0


def read_request(c):
    data = b''
    c.settimeout(10)
    while b'\r\n\r\n' not in data:
        got = c.recv(4096)
        if not got:
            return data, b''
        data += got
    head, _, rest = data.partition(b'\r\n\r\n')
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value.strip())
    c.settimeout(0.5)
    try:
        while len(rest) < length + 2:
            got = c.recv(4096)
            if not got:
                break
            rest += got
    except socket.timeout:
        pass
    return head + b'\r\n\r\n' + rest, rest[:length]


def parsed(doc):
    try:
        root = ET.fromstring(doc)
    except ET.ParseError as e:
        return 'error=%s\n' % e
    out = 'root=%s\nversion=%s\n' % (root.tag, root.get('version'))
    cpe = root.find('cpe')
    for child in (cpe if cpe is not None else []):
        out += '%s=%s\n' % (child.tag, child.text or '')
    return out


def write(name, data):
    path = os.path.join(folder, name)
    with open(path + '.tmp', 'wb') as f:
        f.write(data)
    os.rename(path + '.tmp', path)


def serve(c):
    global posts
    try:
        with open(os.path.join(folder, 'reply'), 'rb') as f:
            mode, _, payload = f.read().partition(b'\n')
    except OSError:
        mode, payload = b'raw', b''
    try:
        request, doc = read_request(c)
        if request.startswith(b'POST '):
            with lock:
                posts += 1
                n = posts
            write('post%d.parsed' % n, parsed(doc).encode())
            write('post%d' % n, request)
        if mode == b'silent':
            c.settimeout(60)
            while c.recv(4096):
                pass
            return
        c.sendall(payload)
        if mode == b'trickle':
            for _ in range(60):
                time.sleep(1)
                c.sendall(b'x')
        elif mode == b'endless':
            for _ in range(60000):
                c.sendall(b'X-Filler: ' + b'a' * 64 + b'\r\n')
                time.sleep(0.001)
    except OSError:
        pass
    finally:
        c.close()


s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 80))
s.listen(16)
write('ready', b'')
while True:
    conn, _ = s.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
