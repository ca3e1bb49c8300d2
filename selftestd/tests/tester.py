#!/usr/bin/env python3
"""Drives the real selftestd over TCP as a tester would.

Each scenario makes its own device root and picks a free port, so the
scenarios run in parallel. Usage: tester.py --bin BUILD/bin --scenario NAME
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

# Waits for answers stretch on a busy machine (the tests' time scale).
SCALE = max(1.0, float(os.environ.get("GW_TEST_TIME_SCALE", "1") or 1))
REQ_ID = 307
RES_ID = 0x15680013
DSL = 100


def request(segment, tests, count=None, obj_id=REQ_ID):
    count = len(tests) if count is None else count
    ids = list(tests) + [0] * (32 - len(tests))
    return struct.pack(">IIII32I", 0, segment, count, obj_id, *ids)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


# Every selftestd a scenario started: main stops those still running, also
# when a check failed on the way.
STARTED = []


class Daemon:
    """One selftestd under its own device root."""

    def __init__(self, bindir, root, fixture=None, close_stdin=False):
        self.bindir, self.root = bindir, root
        self.env = dict(os.environ)
        self.env["GW_ROOT"] = root
        self.env["PATH"] = bindir + os.pathsep + self.env.get("PATH", "")
        self.env.pop("XDSLCTL_FIXTURE", None)
        if fixture is not None:
            self.env["XDSLCTL_FIXTURE"] = fixture
        self.close_stdin = close_stdin
        self.proc = None
        self.port = None

    def start(self):
        for _ in range(10):
            port = free_port()
            self.log = open(os.path.join(self.root, "selftestd.out"), "wb")
            self.proc = subprocess.Popen(
                [os.path.join(self.bindir, "selftestd"), str(port)],
                env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                preexec_fn=(lambda: os.close(0)) if self.close_stdin else None)
            STARTED.append(self.proc)
            deadline = time.time() + 15 * SCALE
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    self.port = port
                    return self
                except OSError:
                    time.sleep(0.05)
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            # Exit status 3: the port was taken meanwhile; try another one.
        raise Fail("selftestd did not start listening")

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10 * SCALE)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def output(self):
        with open(os.path.join(self.root, "selftestd.out"), "rb") as f:
            return f.read().decode(errors="replace")

    def terminate(self, signalled=False):
        """Ends it with SIGTERM: a clean end with status 0, nothing reported."""
        if not signalled:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15 * SCALE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.log.close()
            raise Fail("selftestd did not end on SIGTERM: " + self.output()[-2000:])
        self.log.close()
        out = self.output()
        check(self.proc.returncode == 0, "status %s after SIGTERM: %s" % (self.proc.returncode, out[-2000:]))
        check(out.endswith("exit code: 0\n"), "no clean end: %r" % out[-500:])
        check("runtime error" not in out and "Sanitizer" not in out, out[-3000:])

    def stop(self):
        alive = self.proc.poll() is None
        if alive:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        out = self.output()
        check(alive, "selftestd died (status %s): %s" % (self.proc.returncode, out[-2000:]))
        check("runtime error" not in out and "Sanitizer" not in out, out[-3000:])


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Fail("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_result(sock):
    raw = recv_exact(sock, 32)
    r0, r1, seg, test, result, oid, size, crc = struct.unpack(">8I", raw)
    check(r0 == 0 and r1 == 0 and oid == RES_ID, "bad result header %r" % raw)
    body = recv_exact(sock, size) if size else b""
    return {"segment": seg, "test": test, "result": result, "size": size, "crc": crc,
            "body": body}


def expect_silence(sock, seconds=0.5):
    sock.settimeout(seconds)
    try:
        extra = sock.recv(1)
        raise Fail("unexpected bytes after the answers: %r" % extra)
    except socket.timeout:
        pass
    finally:
        sock.settimeout(10 * SCALE)


def check_result(res, segment, body, result=5):
    check(res["segment"] == segment, "segment %d != %d" % (res["segment"], segment))
    check(res["test"] == DSL, "test id %d" % res["test"])
    check(res["result"] == result, "result %d != %d" % (res["result"], result))
    check(res["size"] == len(body), "size %d != %d" % (res["size"], len(body)))
    check(res["body"] == body, "diagnostics differ from the report")
    check(res["crc"] == zlib.crc32(body), "crc %#x != zlib %#x" % (res["crc"], zlib.crc32(body)))


def wait_gone(path, seconds=5, daemon=None):
    deadline = time.time() + seconds
    while os.path.exists(path) and time.time() < deadline:
        if daemon is not None and daemon.proc.poll() is not None:
            raise Fail("selftestd died (status %s)" % daemon.proc.returncode)
        time.sleep(0.02)
    check(not os.path.exists(path), "%s left behind" % path)


def make_root(tmp, with_var=True):
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "var", "log") if with_var else root)
    return root


def write_fixture(tmp, body, afelb=1, info=0, repeat=1):
    path = os.path.join(tmp, "xdslctl.fixture")
    with open(path, "wb") as f:
        f.write(b"afelb-status: %d\ninfo-status: %d\nreport-repeat: %d\n---\n" % (afelb, info, repeat))
        f.write(body)
    return path


# A report of exactly two 1400-byte chunks.
REPORT_2800 = b"Tone number      SNR\n" + b"".join(b"%6d\t\t%6.3f\n" % (t, 30.5) for t in range(1, 200))
REPORT_2800 = (REPORT_2800 * 2)[:2799] + b"\n"


def scenario_args(bindir, tmp):
    prog = os.path.join(bindir, "selftestd")
    env = dict(os.environ, GW_ROOT=make_root(tmp))
    p = subprocess.run([prog], capture_output=True, env=env, timeout=30)
    check(p.returncode == 5, "no arguments: status %d" % p.returncode)
    check(p.stderr.decode() == "Usage: %s  <port>  \nex: %s 9998\n" % (prog, prog),
          "usage text %r" % p.stderr)
    for bad in ["abc", "8999", ""]:
        p = subprocess.run([prog, bad], capture_output=True, env=env, timeout=30)
        check(p.returncode == 6, "%r: status %d" % (bad, p.returncode))
        check(b"invalid arguments error code: 7798790\n" in p.stderr, "%r: %r" % (bad, p.stderr))
    d = Daemon(bindir, env["GW_ROOT"]).start()  # a valid port listens
    ss = subprocess.run(["ss", "-ltnH", "sport = :%d" % d.port], capture_output=True, text=True)
    if ss.returncode == 0:
        check(str(d.port) in ss.stdout, "ss does not show the port: %r" % ss.stdout)
    time.sleep(0.2)
    check("starting qel-selftestd..." in d.output(), "start line missing")
    d.stop()


def scenario_serve(bindir, tmp):
    root = make_root(tmp)
    d = Daemon(bindir, root, write_fixture(tmp, REPORT_2800)).start()
    s = d.connect()
    t0 = time.time()
    s.sendall(request(42, [DSL]))
    res = read_result(s)
    check(time.time() - t0 < 6, "waited after a failed loopback")
    check_result(res, 42, REPORT_2800)
    expect_silence(s)
    wait_gone(os.path.join(root, "var", "snr.data"))
    with open(os.path.join(root, "var", "log", "xdslctl.log")) as f:
        log = f.read()
    check(log == "xdslctl afelb --time 4 --signal 8\nxdslctl info --SNR\n", "calls: %r" % log)
    s.close()
    d.stop()


def scenario_term(bindir, tmp):
    # Idle, with a tester connected: a terminate request ends the run at once.
    root = make_root(tmp)
    d = Daemon(bindir, root, write_fixture(tmp, REPORT_2800)).start()
    s = d.connect()
    d.terminate()
    # Ended with a close, or with a reset when the run ended before it
    # took the connection from its listening socket's queue.
    try:
        ended = s.recv(1) == b""
    except ConnectionResetError:
        ended = True
    check(ended, "the tester's connection stays open")
    s.close()
    # In the middle of the first of three tests (the wait after the
    # loopback): that test is answered whole and leaves no file, no other
    # test starts, and the run ends.
    shutil.rmtree(root)
    root = make_root(tmp)
    d = Daemon(bindir, root).start()
    s = d.connect()
    s.settimeout(30 * SCALE)
    s.sendall(request(44, [DSL, DSL, DSL]))
    log = os.path.join(root, "var", "log", "xdslctl.log")
    deadline = time.time() + 10 * SCALE
    while not os.path.exists(log) and time.time() < deadline:
        time.sleep(0.02)
    check(os.path.exists(log), "the test did not start")
    d.proc.send_signal(signal.SIGTERM)
    res = read_result(s)
    check(res["segment"] == 44 and res["result"] == 5 and len(res["body"]) == res["size"] > 0,
          "answer %r" % {k: v for k, v in res.items() if k != "body"})
    d.terminate(signalled=True)
    wait_gone(os.path.join(root, "var", "snr.data"))
    check(s.recv(1) == b"", "more than the test under way was answered")
    with open(log) as f:
        calls = f.read()
    check(calls == "xdslctl afelb --time 4 --signal 8\nxdslctl info --SNR\n", "calls: %r" % calls)
    s.close()


def scenario_split(bindir, tmp):
    root = make_root(tmp)
    d = Daemon(bindir, root, write_fixture(tmp, REPORT_2800)).start()
    s = d.connect()
    req = request(7, [DSL])
    s.sendall(req[:50])
    time.sleep(0.3)
    s.sendall(req[50:])
    check_result(read_result(s), 7, REPORT_2800)
    s.sendall(request(8, [DSL]) + request(9, [DSL]))  # pipelined in one send
    check_result(read_result(s), 8, REPORT_2800)
    check_result(read_result(s), 9, REPORT_2800)
    expect_silence(s)
    s.close()
    d.stop()


def scenario_disconnect(bindir, tmp):
    root = make_root(tmp)
    line = b"   1234\t\t42.4200\n"
    d = Daemon(bindir, root, write_fixture(tmp, line, repeat=250000)).start()  # ~4 MB
    for _ in range(2):
        s = d.connect()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request(1, [DSL]))
        recv_exact(s, 32 + 1000)
        s.close()  # unread bytes: the close resets in the middle of the file
        wait_gone(os.path.join(root, "var", "snr.data"), 20, d)
    for _ in range(2):
        s = d.connect()
        s.sendall(request(1, [DSL, DSL]))
        s.close()  # gone before the answer: its writes meet a broken pipe
        time.sleep(0.3)
        wait_gone(os.path.join(root, "var", "snr.data"), 20, d)
    s = d.connect()
    s.settimeout(60 * SCALE)  # a large answer
    s.sendall(request(2, [DSL]))
    check_result(read_result(s), 2, line * 250000)
    s.close()
    d.stop()


def scenario_mixed(bindir, tmp):
    root = make_root(tmp)
    d = Daemon(bindir, root, write_fixture(tmp, REPORT_2800)).start()
    s = d.connect()
    s.sendall(request(1, [DSL], obj_id=306))  # foreign object id: no answer
    s.sendall(request(2, []))  # no tests: no answer
    s.sendall(request(3, [7] * 32, count=0xFFFFFFFF))  # only unknown ids
    # More tests than a request holds: refused whole, nothing of it runs.
    for count in (33, 1000, 0xFFFFFFFF):
        s.sendall(request(3, [DSL] * 32, count=count))
    s.sendall(request(4, [DSL, 7]))
    check_result(read_result(s), 4, REPORT_2800)
    with open(os.path.join(root, "var", "log", "xdslctl.log")) as f:
        calls = f.read()
    check(calls == "xdslctl afelb --time 4 --signal 8\nxdslctl info --SNR\n", "calls: %r" % calls)
    s.sendall(request(5, [DSL, DSL]))
    check_result(read_result(s), 5, REPORT_2800)
    check_result(read_result(s), 5, REPORT_2800)
    expect_silence(s)
    # A second tester is served on its own connection.
    s2 = d.connect()
    s2.sendall(request(6, [DSL]))
    check_result(read_result(s2), 6, REPORT_2800)
    expect_silence(s, 0.2)
    s.close()
    s2.close()
    d.stop()


def scenario_loopback(bindir, tmp):
    root = make_root(tmp)
    d = Daemon(bindir, root).start()  # built-in answers: the loopback succeeds
    report = subprocess.run([os.path.join(bindir, "xdslctl"), "info", "--SNR"], env=d.env,
                            capture_output=True, check=True).stdout
    check(len(report) > 1400, "built-in report is too small")
    s = d.connect()
    t0 = time.time()
    s.sendall(request(11, [DSL]))
    s.settimeout(30 * SCALE)
    res = read_result(s)
    check(time.time() - t0 >= 5.5, "no settling wait after the loopback")
    check_result(res, 11, report)
    s.close()
    d.stop()


def scenario_fd0(bindir, tmp):
    root = make_root(tmp)
    d = Daemon(bindir, root, write_fixture(tmp, REPORT_2800), close_stdin=True).start()
    time.sleep(0.5)  # the agent now waits; only the wake-up on descriptor 0 brings us in
    s = d.connect()
    s.sendall(request(12, [DSL]))
    check_result(read_result(s), 12, REPORT_2800)
    s.close()
    d.stop()


def scenario_nofile(bindir, tmp):
    root = make_root(tmp, with_var=False)  # the report cannot be written
    d = Daemon(bindir, root, write_fixture(tmp, REPORT_2800)).start()
    s = d.connect()
    s.sendall(request(13, [DSL]))
    check_result(read_result(s), 13, b"", result=2)
    expect_silence(s)
    s.close()
    d.stop()


def scenario_limit(bindir, tmp):
    root = make_root(tmp)
    d = Daemon(bindir, root, write_fixture(tmp, REPORT_2800)).start()
    time.sleep(0.2)  # the start-up probe has been released
    idle = [d.connect() for _ in range(5)]
    time.sleep(0.3)
    extra = d.connect()
    extra.settimeout(5 * SCALE)
    check(extra.recv(1) == b"", "a connection beyond the limit was kept")
    idle[0].sendall(request(14, [DSL]))
    check_result(read_result(idle[0]), 14, REPORT_2800)
    for c in idle[1:]:
        c.close()
    time.sleep(0.3)
    s = d.connect()
    s.sendall(request(15, [DSL]))
    check_result(read_result(s), 15, REPORT_2800)
    for c in [idle[0], extra, s]:
        c.close()
    d.stop()


def scenario_emfile(bindir, tmp):
    root = make_root(tmp)
    d = Daemon(bindir, root, write_fixture(tmp, REPORT_2800)).start()
    time.sleep(0.2)
    used = len(os.listdir("/proc/%d/fd" % d.proc.pid))
    soft, hard = resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE)
    # Room for two connections and the report file; the rest must wait.
    resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (used + 2, hard))
    flood = [d.connect() for _ in range(4)]
    time.sleep(0.5)
    for c in flood:
        c.close()
    time.sleep(0.5)
    resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (used + 3, hard))
    s = d.connect()
    s.sendall(request(16, [DSL]))
    check_result(read_result(s), 16, REPORT_2800)
    s.close()
    d.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--scenario", required=True)
    a = ap.parse_args()
    fn = globals().get("scenario_" + a.scenario)
    if not fn:
        print("unknown scenario", a.scenario)
        return 2
    tmp = tempfile.mkdtemp(prefix="selftestd-")
    try:
        fn(os.path.abspath(a.bin), tmp)
    except Fail as e:
        print("FAIL:", e)
        out = os.path.join(tmp, "root", "selftestd.out")
        if os.path.exists(out):
            print(open(out, errors="replace").read()[-3000:])
        return 1
    finally:
        for proc in STARTED:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok", a.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
