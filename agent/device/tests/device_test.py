#!/usr/bin/env python3
"""devcall against the recording devmgr peer: wrapping, descriptors,
failures, the apply list and the client endpoint's life.
Usage: device_test.py DEVCALL"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEVCALL = sys.argv[1]
SCALE = float(os.environ.get("GW_TEST_TIME_SCALE", "1") or 1)


def encode(seq, src, dst, items):
    """An independent encoder of one request datagram."""
    out = struct.pack(">I", seq) + src.encode().ljust(32, b"\0") + dst.encode().ljust(32, b"\0")
    out += struct.pack(">II", 0, 0)
    for t, k, v in items:
        for f in (t.encode(), k.encode(), v.encode() or b"\0"):
            out += struct.pack(">I", len(f)) + f
    return out


def wrapped(type_, module, key, value=""):
    items = [("command", "cfgmgr-0:begin_transaction", module), (type_, key, value or "\0")]
    if type_ == "set":
        items.append(("command", "cfgmgr-0:commit", module))
    items.append(("command", "cfgmgr-0:end_transaction", module))
    return [list(i) for i in items]


class Peer:
    def __init__(self, name, rules):
        # Socket paths must stay short: a fresh root of its own under /tmp.
        self.root = tempfile.mkdtemp(prefix="devt-")
        os.makedirs(os.path.join(self.root, "var/socks"))
        rules_path = os.path.join(self.root, "rules.json")
        with open(rules_path, "w") as f:
            json.dump(rules, f)
        self.log = os.path.join(self.root, "peer.log")
        ready = os.path.join(self.root, "ready")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_devmgr.py"), self.root,
                                      rules_path, self.log, ready])
        deadline = time.monotonic() + 10 * SCALE
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("peer did not start")
            time.sleep(0.01)

    def run(self, script, code=0):
        """devcall's output; its exit status must be code (1: a device
        function answered a failure, 3: a name was not found)."""
        env = dict(os.environ, GW_ROOT=self.root)
        started = time.monotonic()
        out = subprocess.run([DEVCALL], input=script, capture_output=True, text=True, env=env,
                             timeout=60 * SCALE)
        self.elapsed = time.monotonic() - started
        if out.returncode != code:
            raise RuntimeError("exit %d, not %d\n%s\n%s" % (out.returncode, code, out.stdout, out.stderr))
        return out.stdout

    def datagrams(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class DeviceLayer(unittest.TestCase):
    def peer(self, rules=()):
        p = Peer(self.id().split(".")[-1], list(rules))
        self.addCleanup(p.close)
        return p

    def test_wrapping_and_sequence(self):
        p = self.peer([{"key": "bridge_vlan-1:vlanid", "items": []},
                       {"key": "x-0:k", "items": [["x-0:k", "v"]]}])
        out = p.run("@send wrap set bridge_vlan-1 vlanid 10\n"
                    "@send wrap get x-0 k\n"
                    "@send wrap query x-0 k\n"
                    "@send wrap command x-0 k\n"
                    "@send special set x-0 k 1\n"
                    "@send special get x-0 k\n")
        self.assertEqual(out.count("send = 0"), 6, out)
        d = p.datagrams()
        self.assertEqual([m["seq"] for m in d], list(range(6)))
        self.assertTrue(all(m["src"] == "tr069-client" and m["dst"] == "devmgr" for m in d))
        # Sent from the endpoint of the source name, bound while each chain runs.
        client = os.path.join(p.root, "var/socks/comm_tr069-client.sock")
        self.assertTrue(all(m["sender"] == client and m["sender_bound"] for m in d), d)
        expect = encode(0, "tr069-client", "devmgr", wrapped("set", "bridge_vlan-1", "bridge_vlan-1:vlanid", "10"))
        self.assertEqual(bytes.fromhex(d[0]["hex"]), expect)
        self.assertEqual(d[1]["items"], wrapped("get", "x-0", "x-0:k"))
        self.assertEqual(d[2]["items"], [["query", "x-0:k", "\0"]])
        self.assertEqual(d[3]["items"], [["command", "x-0:k", "\0"]])
        self.assertEqual(d[4]["items"], [["set", "x-0:k", "1"]])
        self.assertEqual(d[5]["items"], [["get", "x-0:k", "\0"]])

    def test_descriptors(self):
        p = self.peer([{"key": "wan-0:linktype", "items": [["wan-0:linktype", "pppoe"]]},
                       {"key": "q-0:stat", "items": [["q-0:a", "1"], ["q-0:b", "2"]]},
                       {"key": "bad-0:n", "status": 2},
                       {"key": "devmgr-0:inst_list", "items": [["wan.inst0", "wan-0"], ["wan.inst1", "wan-12"],
                                                               ["wan.inst2", "wan-x"]]}])
        long_key = "k" * 191
        out = p.run("@locate 1 0 0 0\n"
                    "text dev_ktp_request_char#get#wan-%1%#linktype get\n"
                    "text dev_ktp_request_char#query#q-0#stat#v%1%x get\n"
                    "text dev_ktp_request_char#query#q-0#stat#filter#b get\n"
                    "text dev_ktp_request_char#get#wan-%%#k get\n"
                    "text dev_ktp_request_char#get#wan-%1#k get\n"
                    "text dev_ktp_request_char#get#wan-%0%#k get\n"
                    "text dev_ktp_request_char#get#wan-%5%#k get\n"
                    "text dev_ktp_request_char#get#wan-0#" + long_key + "%1% get\n"
                    "text dev_ktp_request_char#get#wan-0#" + long_key[:190] + "%1% get\n"
                    "int dev_ktp_request_uint#get#u-%1%#n set 5\n"
                    "int dev_ktp_request_uint#get#bad-0#n set 6\n"
                    "int dev_ktp_request_uint#get#big-0#n set 4294967295\n"
                    "text dev_ktp_request_char_no_err#get#wan-%9%#k get\n"
                    "text dev_ret_empty_str get\n"
                    "@enum wan\n"
                    "@end_session\n", code=1)  # the malformed descriptors and bad-0 fail
        lines = out.splitlines()
        self.assertIn('dev_ktp_request_char#get#wan-%1%#linktype = 0 value = "pppoe"', lines)
        self.assertIn('dev_ktp_request_char#query#q-0#stat#v%1%x = 0 value = "1"', lines)
        self.assertIn('dev_ktp_request_char#query#q-0#stat#filter#b = 0 value = "2"', lines)
        for bad in ("wan-%%#k", "wan-%1#k", "wan-%0%#k", "wan-%5%#k", long_key + "%1%"):
            self.assertTrue(any(line.startswith("dev_ktp_request_char#get#") and bad in line and " = -1 " in line
                                for line in lines), bad)
        self.assertIn("dev_ktp_request_char_no_err#get#wan-%9%#k = 0 value = \"\"", lines)
        self.assertIn("count = 3 list = 0 1 13", lines)
        d = p.datagrams()
        keys = [m["items"][1][1] if len(m["items"]) > 1 else m["items"][0][1] for m in d]
        # The malformed descriptors and the 192-character key sent nothing.
        self.assertEqual(keys, ["wan-0:linktype", "q-0:stat", "q-0:stat", "wan-0:" + long_key[:190] + "0",
                                "u-0:n", "bad-0:n", "big-0:n", "devmgr-0:inst_list", "devmgr-0:inst_list",
                                "cfgmgr-0:save", "u-0:apply", "big-0:apply"])
        self.assertEqual(d[1]["items"], [["query", "q-0:stat", "v0x"]])
        self.assertEqual(d[2]["items"], [["query", "q-0:stat", "\0"]])
        self.assertEqual(d[4]["items"], wrapped("set", "u-0", "u-0:n", "5"))
        self.assertIn(wrapped("set", "big-0", "big-0:n", "4294967295"), [m["items"] for m in d])
        # Apply: u-0 and big-0 queued, the refused bad-0 not.
        applied = [m["items"][0][1] for m in d if m["items"][0][0] == "command" and
                   m["items"][0][1].endswith(":apply")]
        self.assertEqual(applied, ["u-0:apply", "big-0:apply"])

    def test_int_texts(self):
        # A number from orch is the whole text: no trailing or leading junk;
        # a sign only where the value is signed.
        texts = {"a": "12abc", "b": " 12", "c": "-12", "d": "12", "e": "+"}
        p = self.peer([{"key": "%s-0:k" % n, "items": [["%s-0:k" % n, t]]} for n, t in texts.items()])
        script = "".join("int dev_ktp_request_int#get#%s-0#k get\n" % n for n in texts)
        script += "".join("int dev_ktp_request_uint#get#%s-0#k get\n" % n for n in texts)
        script += "@checked c-0 k c-0:k\n@checked b-0 k b-0:k\n"
        lines = p.run(script, code=1).splitlines()  # the refused texts fail
        ok = {"int": {"c": -12, "d": 12}, "uint": {"d": 12}}
        for kind in ("int", "uint"):
            for n in texts:
                head = "dev_ktp_request_%s#get#%s-0#k = " % (kind, n)
                line = next(l for l in lines if l.startswith(head))
                rc = int(line[len(head):].split()[0])
                if n in ok[kind]:
                    self.assertEqual(line, head + "0 value = %d unsigned = %d" % (ok[kind][n], ok[kind][n] & 0xffffffff))
                else:
                    self.assertNotEqual(rc, 0, line)
        self.assertIn("send = 0 int = -12", lines)
        self.assertIn("send = 0 int = -1", lines)

    def test_failures(self):
        p = self.peer([{"key": "a-0:k", "status": 1},
                       {"key": "s-0:k", "silent": True},
                       {"key": "cfgmgr-0:save", "status": 3},
                       {"key": "f-0:k", "items": [["f-0:other", "7"]]},
                       {"key": "g-0:k", "forge": True, "items": [["g-0:k", "real"]]}])
        out = p.run("@send wrap get a-0 k\n@commit n-0\n@checked f-0 k f-0:k\n@send wrap query g-0 k\n"
                    "@chain cfgmgr-0:commit=n-0 cfgmgr-0:save cfgmgr-0:end_transaction=n-0 devmgr-0:start_inst=n-0\n")
        self.assertIn("RespStatus = 1\nsend = 1", out)
        self.assertIn("commit = -1", out)
        self.assertIn("RespStatus = 3\nsend = 1", out)
        self.assertIn("send = 0 int = -1\n", out)
        self.assertIn("send_message = -2", out)
        self.assertIn("response g-0:k = real", out)
        self.assertNotIn("forged", out)
        d = p.datagrams()
        self.assertEqual([m["items"] for m in d[1:3]], [[["command", "cfgmgr-0:commit", "n-0"]],
                                                        [["command", "cfgmgr-0:save", "\0"]]])
        # The chain of four stops at its refused second request, both times.
        self.assertEqual(len(d), 8)
        self.assertEqual([m["items"] for m in d[6:8]], [m["items"] for m in d[1:3]])
        out = p.run("@send wrap get s-0 k\n")
        self.assertIn("\x1bUIStat = 8\nsend = 4", out)
        self.assertGreater(p.elapsed, 9)
        self.assertLess(p.elapsed, 11 * SCALE + 5)

    def test_apply_list(self):
        p = self.peer([{"key": "refused-0:apply", "status": 1}])
        out = p.run("@queue early-0 early-0:apply\n@end_session\n"
                    "cmd dev_ktp_send_cmd x-0 go\n"
                    "int dev_ktp_request_int#get#bridge_vlan-0#k set 1\n"
                    "int dev_ktp_request_int#get#refused-0#k set 1\n"
                    "int dev_ktp_request_int#get#bridge_vlan-0#k set 2\n"
                    "int dev_ktp_request_int#get#bridge_vlan-0#k set 3\n"
                    "int dev_ktp_request_int#get#wireless_core-0#k set 4\n"
                    "int dev_ktp_request_int#get#last-0#k set 4\n"
                    "@end_session\n")
        self.assertEqual(out.splitlines()[:2], ["queue = 0", "end_session: nothing set"])
        d = p.datagrams()
        after = [m["items"] for m in d[7:]]
        self.assertEqual(after[0], [["command", "cfgmgr-0:save", "\0"]])
        self.assertEqual(after[1], wrapped("set", "wireless_core-0", "wireless_core-0:wps_config_uuid_update"))
        self.assertEqual([i[0][1] for i in after[2:]],
                         ["early-0:apply", "bridge_vlan-0:apply", "refused-0:apply", "wireless_core-0:apply",
                          "last-0:apply"])
        self.assertEqual(d[0]["items"], [["command", "x-0:go", "\0"]])
        # A session that wrote a configuration file neither saves nor applies.
        p2 = self.peer()
        out = p2.run("@dontstore on\nint dev_ktp_request_int#get#m-0#k set 1\n@end_session\n")
        self.assertIn("end_session: nothing set", out)
        self.assertEqual([m["items"][1][1] for m in p2.datagrams()], ["m-0:k"])

    def test_apply_values(self):
        p = self.peer()
        key = "a" * 26 + ":" + "apply"  # 32 characters: refused
        out = p.run("@queue security-0 security-0:FWL.apply\n"
                    "@queue security-0 security-0:FWL.apply mac\n"
                    "@queue security-0 security-0:FWL.apply\n"
                    "@queue security-0 security-0:FWL.apply mac\n"
                    "@queue " + key[:26] + " " + key + "\n"
                    "@queue " + key[:25] + " " + key[1:] + "\n"
                    "role dev_apply_cmd\nrole dev_apply_cmd\n")
        self.assertEqual([l for l in out.splitlines() if l.startswith("queue")],
                         ["queue = 0"] * 4 + ["queue = -1", "queue = 0"])
        self.assertEqual([(m["items"][0][1], m["items"][0][2]) for m in p.datagrams()],
                         [("security-0:FWL.apply", "\0"), ("security-0:FWL.apply", "mac"), (key[1:], "\0")])

    def test_endpoint_life(self):
        p = self.peer()
        out = p.run("@sock\n@send wrap get x-0 k\n@sock\n@gigd on\n@sock\n@send wrap get x-0 k\n@sock\n"
                    "@gigd off\n@sock\n")
        self.assertEqual([l for l in out.splitlines() if l.startswith("sock")],
                         ["sock = no", "sock = no", "sock = yes", "sock = yes", "sock = no"])
        self.assertEqual(len(p.datagrams()), 2)

    def test_shipped_param_xml(self):
        path = os.path.join(HERE, "../../../scripts/rootfs/etc/tr069/param.xml")
        subprocess.run(["xmllint", "--noout", path], check=True)
        tree = ET.parse(path).getroot()
        names = set()
        for e in tree.iter():
            for attr in ("dev_func", "set_func", "obj_dev_func", "obj_instance_func"):
                if e.get(attr):
                    names.add(e.get(attr))
        for role in tree.find("roles"):
            if role.tag != "lib":
                names.add(role.get("name"))
        self.assertTrue({"dev_ktp_send_cmd", "dev_save_config", "dev_apply_cmd", "asd_save"} <= names)
        p = self.peer()
        out = p.run("@table\n@resolve " + " ".join(sorted(names)) + " no_such_function\n")
        self.assertRegex(out, r"table = ok \d+")
        for n in names:
            self.assertIn("resolve %s = yes" % n.split("#")[0], out)
        self.assertIn("resolve no_such_function = no", out)
        # The engine's own reading of the file: it loads, and every name it
        # binds (tree and roles) is in the table.
        out = p.run("@load " + path + "\nrole dev_ret_empty_str id 65\n")
        self.assertIn("load = 0\n", out)
        self.assertIn('dev_ret_empty_str = 0 value = ""', out)
        self.assertRegex(out, r"names = [1-9]\d* unresolved = 0")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
