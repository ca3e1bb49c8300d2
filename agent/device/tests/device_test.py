#!/usr/bin/env python3
"""devcall against the recording devmgr peer: wrapping, descriptors,
failures, the apply list and the client endpoint's life.
Usage: device_test.py DEVCALL"""
import concurrent.futures
import json
import re
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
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
        # A busy machine takes seconds to start python; a peer that did not
        # come up is ended here, since no cleanup knows of it yet (left
        # running, it would hold the test runner's output open).
        deadline = time.monotonic() + 60 * SCALE
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise RuntimeError("peer did not start")
            time.sleep(0.01)

    def run(self, script, code=0, delay_scale=1000):
        """devcall's output; its exit status must be code (1: a device
        function answered a failure, 3: a name was not found). asd_save's
        one-second wait runs delay_scale times shorter (1: the whole second)."""
        env = dict(os.environ, GW_ROOT=self.root, AGENT_DELAY_SCALE=str(delay_scale))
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


class PeerCase(unittest.TestCase):
    """Cases that each talk to recording peers of their own."""

    def peer(self, rules=()):
        p = Peer(self.id().split(".")[-1], list(rules))
        self.addCleanup(p.close)
        return p


class DeviceLayer(PeerCase):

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
        first = d[0]["seq"] if d else 0
        self.assertEqual([m["seq"] for m in d], [(first + i) % 2**32 for i in range(6)])
        self.assertTrue(all(m["src"] == "tr069-client" and m["dst"] == "devmgr" for m in d))
        # Sent from the endpoint of the source name, bound while each chain runs.
        client = os.path.join(p.root, "var/socks/comm_tr069-client.sock")
        self.assertTrue(all(m["sender"] == client and m["sender_bound"] for m in d), d)
        expect = encode(first, "tr069-client", "devmgr", wrapped("set", "bridge_vlan-1", "bridge_vlan-1:vlanid", "10"))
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

    def test_apply_list_cut_back(self):
        # The applies a refused request queued go; those before it stay.
        p = self.peer()
        out = p.run("@queue a-0 a-0:apply\n@queue b-0 b-0:apply\n@mark\n"
                    "@queue c-0 c-0:apply\n@drop 2\nrole dev_apply_cmd\n")
        self.assertIn("mark = 2", out)
        self.assertEqual([m["items"][0][1] for m in p.datagrams()], ["a-0:apply", "b-0:apply"])

    def test_endpoint_life(self):
        p = self.peer()
        out = p.run("@sock\n@send wrap get x-0 k\n@sock\n@gigd on\n@sock\n@send wrap get x-0 k\n@sock\n"
                    "@gigd off\n@sock\n")
        self.assertEqual([l for l in out.splitlines() if l.startswith("sock")],
                         ["sock = no", "sock = no", "sock = yes", "sock = yes", "sock = no"])
        self.assertEqual(len(p.datagrams()), 2)
        # Another process holding the name for a moment is waited for (up
        # to one exchange's time-out, 10 s, shortened here by the delay
        # scale); one holding it past that fails the request unsent.
        client = os.path.join(p.root, "var/socks/comm_tr069-client.sock")
        for scale, release, sent in ((1, True, "send = 0"), (10, False, "send = 3")):
            holder = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            holder.bind(client)
            try:
                dc = subprocess.Popen([DEVCALL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True,
                                      env=dict(os.environ, GW_ROOT=p.root, AGENT_DELAY_SCALE=str(scale)))
                dc.stdin.write("@send wrap set x-0 held 1\n")
                dc.stdin.close()
                err = ""
                for line in dc.stderr:  # until it says it waits (or it ends)
                    err += line
                    if "waiting" in line:
                        break
                if release:
                    holder.close()
                    os.unlink(client)
                out = dc.stdout.read()
                err += dc.stderr.read()
                dc.wait(timeout=60 * SCALE)
            finally:
                holder.close()
                if os.path.exists(client):
                    os.unlink(client)
            # The wait is told on stderr: stdout holds the chain's answers
            # alone, which callers read line by line.
            self.assertIn("@@@ tr069-client is in use by another process: waiting for it", err)
            self.assertNotIn("waiting", out)
            self.assertIn(sent, out)
        self.assertEqual([m["items"][1][1] for m in p.datagrams()[2:]], ["x-0:held"])

    def test_whole_read_answers(self):
        # In one whole-tree read a get or query asked again is answered from
        # orch's first answer; a refusal is asked again; a set drops the
        # answers, and so does the next read; outside a read all are sent.
        p = self.peer([{"key": "x-0:k", "items": [["x-0:k", "one"], ["x-0:j", "jay"]], "times": 1},
                       {"key": "x-0:k", "items": [["x-0:k", "two"]]},
                       {"key": "x-0:q", "status": 1, "times": 1},
                       {"key": "x-0:q", "items": [["x-0:q", "qv"]]}])
        out = p.run("@gigd on\n@send wrap get x-0 k\n@send wrap get x-0 k\n"
                    "@send wrap query x-0 q\n@send wrap query x-0 q\n@send wrap query x-0 q\n"
                    "@send wrap set x-0 s 1\n@send wrap get x-0 k\n@gigd off\n"
                    "@gigd on\n@send wrap get x-0 k\n@gigd off\n@send wrap get x-0 k\n@send wrap get x-0 k\n")
        self.assertEqual([l for l in out.splitlines() if l.startswith("response x-0:")],
                         ["response x-0:k = one", "response x-0:j = jay"] * 2 + ["response x-0:q = qv"] * 2 +
                         ["response x-0:k = two"] * 4, out)
        self.assertEqual([l for l in out.splitlines() if l.startswith("send")],
                         ["send = 0"] * 2 + ["send = 1"] + ["send = 0"] * 7)
        self.assertEqual([m["items"][1][1] for m in p.datagrams() if m["items"][0][0] == "command"],
                         ["x-0:k", "x-0:s", "x-0:k", "x-0:k", "x-0:k", "x-0:k"])
        self.assertEqual([m["items"][0][1] for m in p.datagrams() if m["items"][0][0] == "query"], ["x-0:q"] * 2)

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


def wan_rules(wans, alias=None, extra=()):
    """Rules of a peer holding wan instances, listed in this order: each
    (n, l2type, linktype, enabled, {class: instance})."""
    rules = list(extra)
    rules.append({"key": "devmgr-0:inst_list", "value": "wan",
                  "items": [["devmgr-0:wan.inst%d" % i, "wan-%d" % w[0]] for i, w in enumerate(wans)]})
    for n, l2type, linktype, enabled, entities in wans:
        name = "wan-%d" % n
        l2device = "eth-0" if l2type and l2type.startswith("eth") else "dsl-0"
        for key, value in (("l2type", l2type), ("linktype", linktype), ("enabled", enabled),
                           ("l2device", l2device)):
            rules.append({"key": "%s:%s" % (name, key), "value": "\0",
                          "items": [["%s:%s" % (name, key), value]] if value is not None else []})
        rules.append({"key": name + ":entities", "value": "\0",
                      "items": [["%s:entities.%s" % (name, c), i] for c, i in entities.items()]})
    if alias is not None:
        rules.append({"key": "route-0:alias_default_gw", "items": [["route-0:alias_default_gw", alias]]})
    return rules


def created(cls, name):
    return {"key": "devmgr-0:create_inst", "value": cls, "items": [["devmgr-0:create_inst." + cls, name]]}


def plain(d):
    """Each datagram as (type, key, value) of its one item, or of the
    request a wrapped get or set carries."""
    out = []
    for m in d:
        items = m["items"]
        t, k, v = items[1] if len(items) > 1 else items[0]
        out.append((t, k, v.strip("\0")))
    return out


def after_lookups(d):
    """The datagrams that are not lookups of the mapping."""
    lookups = (":l2type", ":linktype", ":enabled", ":entities", "devmgr-0:inst_list", "route-0:alias_default_gw")
    return [x for x in plain(d) if not (x[0] in ("get", "query") and x[1].endswith(lookups))]


class WanMapping(PeerCase):

    def test_mapping_table(self):
        p = self.peer(wan_rules([(0, "dsl", "pppoe", "1", {"pvc": "pvc-0", "rfc2684": "rfc2684-0", "pppox": "pppox-0"}),
                                 (1, "eth", "bridge", "1", {}),
                                 (2, "dsl", "vpn", "2", {"pvc": "pvc-1"})]))
        out = p.run("@wan 1 1\n@wan 1 3\n@wan 2 2\n@wan 0 3\n@wan 1 2\n@wan 2 1\n@wan 3 1\n@wan 1 0\n"
                    "@wanof wan-0\n@wanof wan-1\n@wanof wan-2\n@wanof wan-7\n"
                    "@locate 1 0 0 0\nint dev_WAN_WANnum get\ninst get_wanconndev_instance\n"
                    "int dev_WANCommon_If_NumActiveConns get\nint dev_WANCommon_If_MaxActiveConns get\n"
                    "text dev_WANCommon_If_WANAccessType get\ntext dev_WANConnDev_If_WANAccessType get\n"
                    "@locate 0 0 0 0\nint dev_WAN_WANnum get\n"
                    "@locate 2 0 0 0\nint dev_WAN_WANnum get\ninst get_wanconndev_instance\n"
                    "int dev_WANCommon_If_NumActiveConns get\ntext dev_WANCommon_If_WANAccessType get\n"
                    "@locate 3 0 0 0\nint dev_WAN_WANnum get\ninst get_wanconndev_instance\n"
                    "int dev_WANCommon_If_NumActiveConns get\n"
                    "@locate 1 1 0 0\ninst get_wanpppconn_instance\ninst get_wanipconn_instance\n"
                    "int dev_WANConnDev_PPPConnNumber get\nint dev_WANConnDev_IPConnNumber get\n"
                    "int dev_WANConnDev_PPPConnNumber noti\nint dev_WANConnDev_IPConnNumber set 1\n"
                    "@locate 2 2 0 0\ninst get_wanpppconn_instance\ninst get_wanipconn_instance\n"
                    "int dev_WANConnDev_PPPConnNumber get\nint dev_WANConnDev_IPConnNumber get\n"
                    "@locate 1 3 0 0\ninst get_wanpppconn_instance\ninst get_wanipconn_instance\n"
                    "@locate 3 1 0 0\ninst get_wanipconn_instance\ntext dev_WANCommon_If_WANAccessType get\n",
                    code=1)  # the lookups of WANDevice 3 fail
        lines = out.splitlines()
        for want in ['wan 1 1 = 0 name = wan-0 id = 0/0 linktype = 0 "pppoe" entity = 0 "pppox-0" l2device = 0 "dsl-0"',
                     'wan 1 3 = 0 name = wan-2 id = 0/2 linktype = 0 "vpn" entity = -1 "" l2device = 0 "dsl-0"',
                     'wan 2 2 = 0 name = wan-1 id = 0/1 linktype = 0 "bridge" entity = 0 "" l2device = 0 "eth-0"',
                     "wanof wan-0 = 0 1 1", "wanof wan-1 = 0 2 2", "wanof wan-2 = 0 1 3", "wanof wan-7 = -1 0 0",
                     "dev_WAN_WANnum = 0 value = 2 unsigned = 2", "get_wanconndev_instance = 0 list = 1 3",
                     "dev_WANCommon_If_MaxActiveConns = 0 value = 8 unsigned = 8",
                     'dev_WANCommon_If_WANAccessType = 0 value = "DSL"',
                     'dev_WANConnDev_If_WANAccessType = 0 value = "DSL"',
                     'dev_WANCommon_If_WANAccessType = 0 value = "Ethernet"',
                     "dev_WAN_WANnum = 0 value = 1 unsigned = 1", "get_wanconndev_instance = 0 list = 2",
                     "dev_WAN_WANnum = 0 value = 0 unsigned = 0", "get_wanconndev_instance = 0 list =",
                     "get_wanpppconn_instance = 0 list = 1", "get_wanipconn_instance = 0 list =",
                     "dev_WANConnDev_PPPConnNumber = 0 value = 1 unsigned = 1",
                     "dev_WANConnDev_IPConnNumber = 0 value = 0 unsigned = 0",
                     "source wan-0 EVT_WAN_TYPE_CHANGED", "WANIPConnectionDeviceNumberOfEntries is unwritable",
                     "get_wanpppconn_instance = 0 list =", "get_wanipconn_instance = 0 list = 1",
                     "dev_WANConnDev_IPConnNumber = 0 value = 1 unsigned = 1",
                     "get_wanipconn_instance = -1 list ="]:
            self.assertIn(want, lines)
        # A number names its own instance only, in its own class.
        for dev, conndev in ((1, 2), (2, 1), (3, 1), (1, 0)):
            self.assertTrue(any(l.startswith("wan %d %d = -1 name =  id = -1/-1 linktype = -1" % (dev, conndev))
                                for l in lines), out)
        self.assertEqual(lines.count("wan 0 3 = 0 name = wan-2 id = 0/2 linktype = 0 \"vpn\" entity = -1 \"\" "
                                     "l2device = 0 \"dsl-0\""), 1)
        # Only enabled "1" is active: wan-0 of the DSL pair, wan-1 alone.
        active = [l for l in lines if l.startswith("dev_WANCommon_If_NumActiveConns")]
        self.assertEqual(active, ["dev_WANCommon_If_NumActiveConns = 0 value = %d unsigned = %d" % (v, v)
                                  for v in (1, 1, 0)])
        self.assertIn("dev_WANCommon_If_WANAccessType = -1", out)

    def test_order_prefixes_and_failures(self):
        # wan-0 deleted and made again: listed last, it keeps its own
        # number, as wan-2 keeps its.
        p = self.peer(wan_rules([(2, "dsl", "dhcp", "1", {}), (0, "dsl", "bridge", "1", {}),
                                 (3, "ethernet", "bridge", "1", {}), (4, "serial", "bridge", "1", {}),
                                 (5, "atm", "bridge", "1", {})]))
        out = p.run("@wan 1 3\n@wan 1 1\n@wan 2 4\n@wan 1 2\n@wan 2 5\n@wanof wan-4\n@wanof wan-0\n"
                    "@locate 1 0 0 0\nint dev_WAN_WANnum get\ninst get_wanconndev_instance\n"
                    "@locate 2 0 0 0\nint dev_WAN_WANnum get\ninst get_wanconndev_instance\n")
        lines = out.splitlines()
        self.assertTrue(any(l.startswith("wan 1 3 = 0 name = wan-2 ") for l in lines), out)
        self.assertTrue(any(l.startswith("wan 1 1 = 0 name = wan-0 ") for l in lines), out)
        self.assertTrue(any(l.startswith("wan 2 4 = 0 name = wan-3 ") for l in lines), out)
        self.assertTrue(any(l.startswith("wan 1 2 = -1 ") for l in lines), out)
        self.assertTrue(any(l.startswith("wan 2 5 = -1 ") for l in lines), out)
        self.assertIn("wanof wan-4 = -1 0 0", lines)
        self.assertIn("wanof wan-0 = 0 1 1", lines)
        self.assertIn("get_wanconndev_instance = 0 list = 3 1", lines)
        self.assertIn("get_wanconndev_instance = 0 list = 4", lines)
        self.assertIn("dev_WAN_WANnum = 0 value = 2 unsigned = 2", lines)
        self.assertIn("dev_WAN_WANnum = 0 value = 1 unsigned = 1", lines)
        # An l2type that cannot be read fails every lookup and every count,
        # even of instances listed before it.
        p = self.peer(wan_rules([(0, "dsl", "dhcp", "1", {}), (1, None, "dhcp", "1", {}), (2, "dsl", "dhcp", "1", {})],
                                extra=[{"key": "wan-1:l2type", "status": 1}]))
        out = p.run("@wan 1 2\n@wanof wan-1\n@locate 1 0 0 0\nint dev_WAN_WANnum get\n"
                    "int dev_WANCommon_If_NumActiveConns get\n")
        self.assertIn("Layer 2 type query failed", out)
        self.assertIn("failedwan 1 2 = -1 name =  id = -1/-1 linktype = -1 ", out)  # the trace ends in no newline
        self.assertIn("failedwanof wan-1 = -1 0 0", out)
        self.assertIn("dev_WAN_WANnum = 0 value = 0 unsigned = 0", out)
        self.assertIn("dev_WANCommon_If_NumActiveConns = 0 value = 0 unsigned = 0", out)
        # No wan instance at all.
        p = self.peer([{"key": "devmgr-0:inst_list", "value": "wan", "items": []}])
        out = p.run("@locate 1 0 0 0\nint dev_WAN_WANnum get\ninst get_wanconndev_instance\n")
        self.assertIn("dev_WAN_WANnum = 0 value = 0 unsigned = 0\n", out)
        self.assertIn("get_wanconndev_instance = 0 list =\n", out)

    def test_connection_paths(self):
        p = self.peer(wan_rules([(0, "dsl", "pppoe", "1", {}), (1, "eth", "dhcp", "1", {}),
                                 (2, "dsl", "bridge", "1", {})]))
        cases = [("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.3.WANIPConnection.1", "0 1 3 1 1 name = 0 wan-2"),
                 ("WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.", "0 1 1 2 1 name = 0 wan-0"),
                 ("internetgatewaydevice.wandevice.2.wanconnectiondevice.2.wanipconnection.1", "0 2 2 1 1 name = 0 wan-1"),
                 ("WANDevice.2.WANConnectionDevice.2", "0 2 2 0 0 name = 0 wan-1"),
                 ("WANDevice.2.WANConnectionDevice.2.", "0 2 2 0 0 name = 0 wan-1"),
                 # A number is its own instance's, in its own WANDevice.
                 ("WANDevice.2.WANConnectionDevice.1", "0 2 1 0 0 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice.2", "0 1 2 0 0 name = -1 "),
                 # The object must match the link type, and be number 1.
                 ("WANDevice.1.WANConnectionDevice.1.WANIPConnection.1", "0 1 1 1 1 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice.3.WANIPConnection.2", "0 1 3 1 2 name = -1 "),
                 ("WANDevice.3.WANConnectionDevice.1", "0 3 1 0 0 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice.9", "0 1 9 0 0 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice.0", "-1 0 0 0 0 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice.123456", "-1 0 0 0 0 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice", "-1 0 0 0 0 name = -1 "),
                 ("WANDevice.1..WANConnectionDevice.1", "-1 0 0 0 0 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice.1.WANIPConnection", "-1 0 0 0 0 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.x", "-1 0 0 0 0 name = -1 "),
                 ("WANDevice.1.WANConnectionDevice.1..", "-1 0 0 0 0 name = -1 "),
                 ("WANDevice.-1.WANConnectionDevice.1", "-1 0 0 0 0 name = -1 "),
                 ("LANDevice.1.WANConnectionDevice.1", "-1 0 0 0 0 name = -1 ")]
        out = p.run("".join("@wanpath %s\n" % c for c, _ in cases))
        for path, want in cases:
            self.assertIn("wanpath %s = %s\n" % (path, want), out)

    def test_add_connection_device(self):
        p = self.peer(wan_rules([(0, "dsl", "dhcp", "1", {}), (1, "dsl", "pppoe", "1", {})],
                                extra=[created("wan", "wan-2"), created("rfc2684", "rfc2684-1"),
                                       created("pvc", "pvc-1")]))
        out = p.run("@locate 1 0 0 0\nobj dev_obj_wanconndev add\n")
        self.assertIn("dev_obj_wanconndev = 0 number = 3", out)
        d = p.datagrams()
        self.assertTrue(all(len(m["items"]) == 1 for m in d if m["items"][0][1] != "cfgmgr-0:begin_transaction"))
        self.assertEqual(after_lookups(d), [
            ("command", "devmgr-0:create_inst", "wan"), ("command", "devmgr-0:create_inst", "rfc2684"),
            ("command", "devmgr-0:create_inst", "pvc"),
            ("set", "wan-2:enabled", "0"), ("set", "wan-2:l2type", "dsl"), ("set", "wan-2:l2device", "dsl-0"),
            ("set", "wan-2:add_entity", "pvc:pvc-1"), ("set", "wan-2:add_entity", "rfc2684:rfc2684-1"),
            ("command", "cfgmgr-0:commit", "pvc-1"), ("command", "cfgmgr-0:commit", "rfc2684-1"),
            ("command", "cfgmgr-0:commit", "wan-2"), ("command", "cfgmgr-0:save", ""),
            ("command", "cfgmgr-0:end_transaction", "pvc-1"), ("command", "cfgmgr-0:end_transaction", "rfc2684-1"),
            ("command", "cfgmgr-0:end_transaction", "wan-2"), ("command", "devmgr-0:start_inst", "pvc-1"),
            ("command", "devmgr-0:start_inst", "rfc2684-1"), ("command", "devmgr-0:start_inst", "wan-2")])
        # The bare sets carry no transaction of their own.
        self.assertEqual([m["items"] for m in d if m["items"][0][1] == "wan-2:l2type"],
                         [[["set", "wan-2:l2type", "dsl"]]])
        # A new connection device takes its wan instance's number, whatever
        # was deleted before: wan-1 made again beside wan-0 and wan-2 is 2.
        p = self.peer(wan_rules([(0, "dsl", "dhcp", "1", {}), (2, "dsl", "dhcp", "1", {})],
                                extra=[created("wan", "wan-1"), created("rfc2684", "rfc2684-1"),
                                       created("pvc", "pvc-1")]))
        self.assertIn("dev_obj_wanconndev = 0 number = 2", p.run("@locate 1 0 0 0\nobj dev_obj_wanconndev add\n"))

    def test_add_connection_device_takes_back_on_failure(self):
        wans = [(0, "dsl", "dhcp", "1", {})]
        made = [created("wan", "wan-1"), created("rfc2684", "rfc2684-1"), created("pvc", "pvc-1")]
        # A refused create: the new wan goes again, never started.
        p = self.peer(wan_rules(wans, extra=[{"key": "devmgr-0:create_inst", "value": "rfc2684", "status": 1}] + made))
        out = p.run("@locate 1 0 0 0\nobj dev_obj_wanconndev add\nint dev_WAN_WANnum get\n", code=1)
        self.assertIn("Creating new rfc2684 instance failed", out)
        self.assertIn("dev_obj_wanconndev = -1 number = 0", out)
        self.assertIn("dev_WAN_WANnum = 0 value = 1 unsigned = 1", out)
        tail = [x for x in after_lookups(p.datagrams())]
        self.assertEqual(tail[-1], ("command", "devmgr-0:delete_inst", "wan-1"))
        self.assertNotIn(("command", "devmgr-0:stop_inst", "wan-1"), tail)
        # A refused start: everything the call made is stopped and deleted,
        # entities first.
        p = self.peer(wan_rules(wans, extra=[{"key": "devmgr-0:start_inst", "status": 1}] + made))
        out = p.run("@locate 1 0 0 0\nobj dev_obj_wanconndev add\n", code=1)
        self.assertIn("dev_obj_wanconndev = -1 number = 0", out)
        tail = after_lookups(p.datagrams())
        self.assertEqual(tail[-6:], [("command", "devmgr-0:stop_inst", "pvc-1"),
                                     ("command", "devmgr-0:delete_inst", "pvc-1"),
                                     ("command", "devmgr-0:stop_inst", "rfc2684-1"),
                                     ("command", "devmgr-0:delete_inst", "rfc2684-1"),
                                     ("command", "devmgr-0:stop_inst", "wan-1"),
                                     ("command", "devmgr-0:delete_inst", "wan-1")])
        # Ethernet: orch has no wan_vlan manager (create_inst answers 1).
        p = self.peer(wan_rules(wans, extra=[{"key": "devmgr-0:create_inst", "value": "wan_vlan", "status": 1}] + made))
        out = p.run("@locate 2 0 0 0\nobj dev_obj_wanconndev add\n", code=1)
        self.assertIn("Creating new wan_vlan instance failed", out)
        self.assertEqual(after_lookups(p.datagrams()), [("command", "devmgr-0:create_inst", "wan"),
                                                        ("command", "devmgr-0:create_inst", "wan_vlan"),
                                                        ("command", "devmgr-0:delete_inst", "wan-1")])

    def test_delete_connection_device(self):
        wans = [(0, "dsl", "dhcp", "1", {}),
                (1, "dsl", "pppoe", "1", {"pvc": "pvc-0", "rfc2684": "rfc2684-0", "pppox": "pppox-0"})]
        p = self.peer(wan_rules(wans, extra=[{"key": "devmgr-0:stop_inst", "value": "pppox-0", "status": 3}]))
        out = p.run("@locate 1 2 0 0\nobj dev_obj_wanconndev del 2\n")
        self.assertIn("dev_obj_wanconndev = 0 number = 2", out)
        self.assertEqual(after_lookups(p.datagrams()), [
            ("command", "devmgr-0:stop_inst", "wan-1"),
            ("command", "devmgr-0:stop_inst", "pvc-0"), ("command", "devmgr-0:delete_inst", "pvc-0"),
            ("command", "devmgr-0:stop_inst", "rfc2684-0"), ("command", "devmgr-0:delete_inst", "rfc2684-0"),
            ("command", "devmgr-0:stop_inst", "pppox-0"), ("command", "devmgr-0:delete_inst", "pppox-0"),
            ("command", "devmgr-0:delete_inst", "wan-1"), ("command", "cfgmgr-0:save", "")])
        # A refused delete stops the call, which fails.
        p = self.peer(wan_rules(wans, extra=[{"key": "devmgr-0:delete_inst", "value": "rfc2684-0", "status": 2}]))
        out = p.run("@locate 1 2 0 0\nobj dev_obj_wanconndev del 2\n", code=1)
        self.assertIn("------Delete status is -1", out)
        self.assertEqual(after_lookups(p.datagrams())[-1], ("command", "devmgr-0:delete_inst", "rfc2684-0"))

    def test_connection_objects(self):
        pppoe = [(0, "dsl", "pppoe", "1", {"pvc": "pvc-0", "pppox": "pppox-0"})]
        p = self.peer(wan_rules(pppoe))
        out = p.run("@locate 1 1 1 0\nobj dev_obj_wanpppconn del 1\n")
        self.assertIn("dev_obj_wanpppconn = 0 number = 1", out)
        d = p.datagrams()
        self.assertEqual(after_lookups(d), [
            ("set", "wan-0:delete_entity", "pppox:pppox-0"), ("set", "wan-0:enabled", "0"),
            ("command", "devmgr-0:stop_inst", "pppox-0"), ("command", "devmgr-0:delete_inst", "pppox-0"),
            ("command", "cfgmgr-0:save", "")])
        # The sets are wrapped (and so committed) on their own; no commit of the wan follows.
        self.assertIn(wrapped("set", "wan-0", "wan-0:enabled", "0"), [m["items"] for m in d])
        self.assertNotIn([["command", "cfgmgr-0:commit", "wan-0"]], [m["items"] for m in d])
        # Already gone (stop 2, delete 1): deleted all the same.
        p = self.peer(wan_rules(pppoe, extra=[{"key": "devmgr-0:stop_inst", "status": 2},
                                              {"key": "devmgr-0:delete_inst", "status": 1}]))
        self.assertIn("dev_obj_wanpppconn = 0 number = 1", p.run("@locate 1 1 1 0\nobj dev_obj_wanpppconn del 1\n"))
        # Still running (delete 2): the call fails and sends no save.
        p = self.peer(wan_rules(pppoe, extra=[{"key": "devmgr-0:delete_inst", "status": 2}]))
        out = p.run("@locate 1 1 1 0\nobj dev_obj_wanpppconn del 1\n", code=1)
        self.assertIn("dev_obj_wanpppconn = -1 number = 1", out)
        self.assertNotIn(("command", "cfgmgr-0:save", ""), after_lookups(p.datagrams()))
        # Add on a PPP device: created, linked, enabled, committed and started; 1.
        p = self.peer(wan_rules([(0, "dsl", "pppoe", "0", {})], extra=[created("pppox", "pppox-3")]))
        out = p.run("@locate 1 1 0 0\nobj dev_obj_wanpppconn add\n")
        self.assertIn("dev_obj_wanpppconn = 1 number = 1", out)
        self.assertEqual(after_lookups(p.datagrams()), [
            ("command", "devmgr-0:create_inst", "pppox"), ("set", "wan-0:add_entity", "pppox:pppox-3"),
            ("set", "wan-0:enabled", "1"), ("command", "cfgmgr-0:commit", "pppox-3"), ("command", "cfgmgr-0:save", ""),
            ("command", "cfgmgr-0:end_transaction", "pppox-3"), ("command", "devmgr-0:start_inst", "pppox-3")])
        # A refused commit takes the new entity back out of the wan.
        p = self.peer(wan_rules([(0, "dsl", "pppoe", "0", {})],
                                extra=[created("pppox", "pppox-3"), {"key": "cfgmgr-0:save", "status": 1}]))
        out = p.run("@locate 1 1 0 0\nobj dev_obj_wanpppconn add\n", code=1)
        self.assertIn("dev_obj_wanpppconn = -1", out)
        self.assertEqual(after_lookups(p.datagrams())[-3:], [
            ("command", "devmgr-0:stop_inst", "pppox-3"), ("command", "devmgr-0:delete_inst", "pppox-3"),
            ("set", "wan-0:delete_entity", "pppox:pppox-3")])
        # Objects that do not fit the link type.
        p = self.peer(wan_rules([(0, "dsl", "dhcp", "1", {}), (1, "dsl", "pppoe", "1", {}),
                                 (2, "dsl", "bridge", "1", {})]))
        out = p.run("@locate 1 1 0 0\nobj dev_obj_wanpppconn add\n@locate 1 2 0 0\nobj dev_obj_wanipconn add\n"
                    "@locate 1 3 0 0\nobj dev_obj_wanipconn add\n@locate 1 3 1 0\nobj dev_obj_wanipconn del 1\n"
                    "@locate 1 1 1 0\nobj dev_obj_wanipconn del 1\n", code=1)
        self.assertIn("Link type query return incorrect dhcp: \ndev_obj_wanpppconn = -1", out)
        self.assertIn("@@@ unknown  linkLink type query return incorrect pppoe: \ndev_obj_wanipconn = -1", out)
        self.assertIn("Link type query return incorrect bridge: \ndev_obj_wanipconn = -1", out)
        self.assertEqual(out.count("dev_obj_wanipconn = -1"), 4)  # the dhcp device lists no entity
        self.assertEqual(after_lookups(p.datagrams()), [])

    def test_link_type(self):
        ipoa = [{"key": "wan-0:linktype", "value": "\0", "times": 2, "items": [["wan-0:linktype", "pppoe"]]},
                created("dhcpc", "dhcpc-1")]
        p = self.peer(wan_rules([(0, "dsl", "dhcp", "1", {"pppox": "pppox-0"})], extra=ipoa))
        # A new link type is kept, and written only at the request's end.
        out = p.run("@locate 1 1 0 0\ntext dev_WANConnectionDev_XLinkType set ipoa\n"
                    "int dev_WANConnectionDev_XLinkType done 1\n")
        self.assertIn("dev_WANConnectionDev_XLinkType = 5\ndev_WANConnectionDev_XLinkType = 1 ", out)
        self.assertEqual(after_lookups(p.datagrams()), [
            ("set", "wan-0:delete_entity", "pppox:pppox-0"), ("set", "wan-0:enabled", "0"),
            ("command", "devmgr-0:stop_inst", "pppox-0"), ("command", "devmgr-0:delete_inst", "pppox-0"),
            ("command", "cfgmgr-0:save", ""), ("set", "wan-0:linktype", "dhcp"),
            ("command", "devmgr-0:create_inst", "dhcpc"), ("set", "wan-0:add_entity", "dhcpc:dhcpc-1"),
            ("set", "wan-0:enabled", "1"), ("command", "cfgmgr-0:commit", "dhcpc-1"), ("command", "cfgmgr-0:save", ""),
            ("command", "cfgmgr-0:end_transaction", "dhcpc-1"), ("command", "devmgr-0:start_inst", "dhcpc-1")])
        cases = [("pppoe", {"pppox": "pppox-0"}, "PPPoA", 1, [("set", "wan-0:linktype", "pppoa")]),
                 ("static", {"static": "static-0"}, "EoA", 1,
                  [("set", "wan-0:delete_entity", "static:static-0"), ("set", "wan-0:enabled", "0"),
                   ("command", "devmgr-0:stop_inst", "static-0"), ("command", "devmgr-0:delete_inst", "static-0"),
                   ("command", "cfgmgr-0:save", ""), ("set", "wan-0:linktype", "bridge")]),
                 ("dhcp", {"dhcpc": "dhcpc-0"}, "IPoA", 0, []),
                 ("bridge", {}, "IPoE", -2, []),
                 ("bridge", {}, "", -2, [])]
        for linktype, entities, value, rc, sent in cases:
            p = self.peer(wan_rules([(0, "dsl", linktype, "1", entities)]))
            out = p.run("@locate 1 1 0 0\ntext dev_WANConnectionDev_XLinkType set %s\n"
                        "int dev_WANConnectionDev_XLinkType done 1\n" % (value or "''"), code=0 if rc >= 0 else 1)
            got = [int(r) for r in re.findall(r"dev_WANConnectionDev_XLinkType = (-?\d+)", out)]
            self.assertEqual(got, [5, 1] if rc == 1 else [rc, 0], value)
            self.assertEqual(after_lookups(p.datagrams()), sent, value)
            if rc < 0:
                self.assertEqual(p.datagrams(), [])
        # Under the check orch judges the link type into a copy it drops;
        # nothing is deleted or made, and a dropped value is never written.
        p = self.peer(wan_rules([(0, "dsl", "pppoe", "1", {"pppox": "pppox-0"})]))
        out = p.run("@locate 1 1 0 0\n@probe on\ntext dev_WANConnectionDev_XLinkType set IPoA\n"
                    "int dev_WANConnectionDev_XLinkType done 1\nint dev_WANConnectionDev_XLinkType done 0\n"
                    "@probe off\nint dev_WANConnectionDev_XLinkType done 1\n")
        self.assertEqual([int(r) for r in re.findall(r"dev_WANConnectionDev_XLinkType = (-?\d+)", out)], [5, 0, 0, 0])
        self.assertEqual(after_lookups(p.datagrams()), [("set", "wan-0:linktype", "dhcp")])
        self.assertNotIn(["command", "cfgmgr-0:commit", "wan-0"], [i for m in p.datagrams() for i in m["items"]])
        # Reads: the link type and ConnectionType by the link type.
        p = self.peer(wan_rules([(0, "dsl", "pppoe", "1", {}), (1, "dsl", "", "1", {}), (2, "dsl", "bridge", "1", {}),
                                 (3, "dsl", "russian_pppoe", "1", {}), (4, "dsl", "static", "1", {})]))
        out = p.run("@locate 1 1 1 0\ntext dev_WANConnectionDev_XLinkType get\ntext dev_WANX_ConnectionType get\n"
                    "text dev_WANConnectionDev_XLinkType noti\ntext dev_WANX_ConnectionType noti\n"
                    "@locate 1 2 1 0\ntext dev_WANX_ConnectionType get\n"
                    "@locate 1 3 1 0\ntext dev_WANConnectionDev_XLinkType get\ntext dev_WANX_ConnectionType get\n"
                    "text dev_WANX_ConnectionType set IP_Routed\ntext dev_WANX_ConnectionType set IP_Bridged\n"
                    "text dev_WANX_ConnectionType set garbage\n"
                    "@locate 1 4 1 0\ntext dev_WANConnectionDev_XLinkType get\ntext dev_WANX_ConnectionType get\n"
                    "@locate 1 5 1 0\ntext dev_WANConnectionDev_XLinkType get\n", code=1)
        for want in ['dev_WANConnectionDev_XLinkType = 0 value = "PPPoE"', 'dev_WANX_ConnectionType = 0 value = "IP_Routed"',
                     "source wan-0 settings/linktype", 'dev_WANX_ConnectionType = 0 value = "Unconfigured"',
                     'dev_WANConnectionDev_XLinkType = 0 value = "EoA"', 'dev_WANX_ConnectionType = 0 value = "IP_Bridged"',
                     "dev_WANX_ConnectionType = 0", 'dev_WANConnectionDev_XLinkType = -1 value = ""',
                     'dev_WANConnectionDev_XLinkType = 0 value = "CIP"']:
            self.assertIn(want, out.splitlines())
        self.assertEqual(out.count("source "), 1)
        # ConnectionType follows the link type: a set confirms it, any
        # other value is refused.
        self.assertEqual(out.count("dev_WANX_ConnectionType = -2\n"), 2, out)

    def test_default_connection_path(self):
        wans = [(0, "dsl", "dhcp", "1", {}), (1, "eth", "dhcp", "1", {}), (2, "dsl", "pppoe", "0", {})]
        ip = "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d.%s.1"
        fallback = ip % (1, 1, "WANPPPConnection")
        cases = [(wans, "wan-2", ip % (1, 3, "WANPPPConnection"), 0),
                 (wans, "wan-2,wan-0", ip % (1, 3, "WANPPPConnection"), 0),
                 (wans, "wan-1", ip % (2, 2, "WANIPConnection"), 0),
                 ([(0, "dsl", "dhcp", "0", {}), (1, "eth", "dhcp", "1", {}), (2, "dsl", "dhcp", "1", {})], "",
                  ip % (1, 3, "WANIPConnection"), 0),
                 ([(0, "dsl", "dhcp", "0", {}), (1, "eth", "pppoa", "1", {})], None, ip % (2, 2, "WANPPPConnection"), 0),
                 ([(0, "dsl", "dhcp", "0", {})], "", fallback, 0),
                 (wans, "wan-9", fallback, 0),
                 ([], "", fallback, 0)]
        for wan_list, alias, path, rc in cases:
            p = self.peer(wan_rules(wan_list, alias))
            out = p.run("role dev_get_wan_para buf 1024\nrole dev_get_wan_para_without_ip buf 1024\n")
            self.assertIn('dev_get_wan_para = %d value = "%s.ExternalIPAddress"\n' % (rc, path), out)
            self.assertIn('dev_get_wan_para_without_ip = %d value = "%s"\n' % (rc, path), out)
        # A wan whose enabled cannot be read: -1, the buffer untouched.
        p = self.peer(wan_rules([(0, "dsl", "dhcp", None, {})], ""))
        out = p.run("role dev_get_wan_para buf 1024\n", code=1)
        self.assertIn('dev_get_wan_para = -1 value = ""', out)


CORE = "wireless_core-0"
FREQS = [["wireless_core-0:freq1.freq", "2400"], ["wireless_core-0:freq1.channels", "Auto|" + "|".join(map(str, range(1, 14)))],
         ["wireless_core-0:freq1.txpower", "100%|50%|25%|12.5%"], ["wireless_core-0:freq1.txpowerValues", "0|-3|-6|-9"],
         ["wireless_core-0:freq2.freq", "5000"], ["wireless_core-0:freq2.channels", "36|40|44"],
         ["wireless_core-0:freq2.txpower", "100%|50%"], ["wireless_core-0:freq2.txpowerValues", "0|-3"]]


def stored(module, key, text):
    """A peer rule answering a get of module:key with text."""
    return {"key": "%s:%s" % (module, key), "value": "\0", "items": [["%s:%s" % (module, key), text]]}


def station_items(ap, macs):
    items = []
    for n, mac in enumerate(macs, 1):
        for field, value in (("sta_mac", mac), ("time", "100"), ("rssi", "-40"), ("strength", str(60 + n)),
                             ("rate", "54M"), ("tx_bytes", "1"), ("rx_bytes", "2"), ("tx_packets", "3"),
                             ("rx_packets", "4")):
            items.append(["%s:station%d.%s" % (ap, n, field), value])
    return items + [[ap + ":sta_requery", "0"]]


class Wlan(PeerCase):
    """WLANConfiguration against the recording peer: each call's requests
    and the value it answers."""

    def calls(self, p, script, code=0):
        """devcall's output lines and the (type, key, value) of the requests
        this script sent."""
        before = len(p.datagrams())
        out = p.run(script, code)
        return out.splitlines(), plain(p.datagrams()[before:])

    def test_standard(self):
        rows = (("b", "11b", "20"), ("g-only", "11g", "20"), ("g", "11bg", "20"), ("g++", "11g++", "20"),
                ("bgn", "11bgn", "40"), ("n", "11n", "40"), ("an", "11an", "40"))
        # A bandwidth of 40 is refused; the mode in use cannot be read.
        p = self.peer([{"key": "wireless_core-0:chanbw", "value": "40", "status": 1}])
        lines, sent = self.calls(p, "@locate 1 2 0 0\n" + "".join("text dev_WLAN_Standard set %s\n" % r[0] for r in rows) +
                                 "text dev_WLAN_Standard set ac\n@end_session\n", code=1)
        out = "\n".join(lines)
        sets = [x for x in sent if x[0] == "set" and not x[1].endswith("uuid_update")]
        self.assertEqual(sets, [x for r in rows for x in (("set", CORE + ":txmode", r[1]), ("set", CORE + ":chanbw", r[2]))])
        # Each a wrapped set of its own, after the read of the mode in use.
        self.assertEqual(p.datagrams()[0]["items"], wrapped("get", CORE, CORE + ":txmode"))
        self.assertEqual(p.datagrams()[1]["items"], wrapped("set", CORE, CORE + ":txmode", "11b"))
        results = [l.split("@@@ Unable to set Bandwidth")[-1] for l in lines if "dev_WLAN_Standard = " in l]
        self.assertEqual(results, ["dev_WLAN_Standard = 0"] * 4 + ["dev_WLAN_Standard = -1"] * 3 +
                         ["dev_WLAN_Standard = -2"])
        self.assertIn("@@@ Unknown tx mode ac\ndev_WLAN_Standard = -2", out)
        # The 20 MHz rows queued the one apply.
        self.assertEqual(sent.count(("command", CORE + ":apply", "")), 1)
        # Reads answer 11na, 11g++ and 11ac in turn.
        p = self.peer([dict(stored(CORE, "txmode", t), times=1) for t in ("11na", "11g++", "11ac")])
        lines, _ = self.calls(p, "text dev_WLAN_Standard get\n" * 3, code=1)
        self.assertEqual([l for l in lines if "dev_WLAN_Standard = " in l],
                         ['dev_WLAN_Standard = 0 value = "an"', 'dev_WLAN_Standard = 0 value = "g++"',
                          'dev_WLAN_Standard = -1 value = ""'])
        self.assertIn("@@@ Unknown tx mode 11ac", lines)
        # The mode in use sent back as it reads changes nothing, its width
        # (bgn at 20 MHz) included.
        for txmode, standard in (("11bgn", "bgn"), ("11na", "an"), ("11b", "b")):
            p = self.peer([stored(CORE, "txmode", txmode)])
            _, sent = self.calls(p, "text dev_WLAN_Standard set %s\nrole dev_apply_cmd\n" % standard)
            self.assertEqual(sent, [("get", CORE + ":txmode", "")])
        # Put back in the request that changed it (a later value failed),
        # bgn gets its 20 MHz back; written in a later request, the row's 40.
        p = self.peer([dict(stored(CORE, "txmode", "11bgn"), times=1), stored(CORE, "txmode", "11bg"),
                       stored(CORE, "chanbw", "20")])
        _, sent = self.calls(p, "@probe on\n@probe off\ntext dev_WLAN_Standard set g\n"
                                "text dev_WLAN_Standard set bgn\n@probe on\n@probe off\ntext dev_WLAN_Standard set bgn\n")
        self.assertEqual([x[1:] for x in sent if x[0] == "set"],
                         [(CORE + k, v) for k, v in ((":txmode", "11bg"), (":chanbw", "20"), (":txmode", "11bgn"),
                                                     (":chanbw", "20"), (":txmode", "11bgn"), (":chanbw", "40"))])

    def test_transmit_power(self):
        powers = ("-4", "-3", "-9", "-5")
        p = self.peer([{"key": CORE + ":freqs", "items": FREQS}])
        script = "".join("int dev_WLANTransmitPower set %d\n" % n for n in (100, 50, 25, 12, 13))
        script += "".join("text dev_WLAN_TransmitPower set %s\n" % t for t in ("25", "12.5", "12", "100%"))
        lines, sent = self.calls(p, script, code=1)
        self.assertEqual([x for x in sent if x[0] == "set"],
                         [("set", CORE + ":txpower", v) for v in ("0", "-3", "-6", "-9", "-6", "-9")])
        p = self.peer([{"key": CORE + ":freqs", "items": FREQS}] +
                      [dict(stored(CORE, "freq", f), times=1) for f in ("2400", "5000")] +
                      [dict(stored(CORE, "txpower", v), times=2) for v in powers])
        script = "int dev_WLANTransmitPower get\ntext dev_WLAN_TransmitPower get\n" * len(powers)
        script += ("text dev_WLAN_TransmitPowerSupported get\ntext dev_WLANTransPowSup get\n"
                   "text dev_WLAN_PossibleChannels get\ntext dev_WLAN_PossibleChannels get\ntext dev_WLANChannelsInUse get\n")
        read_lines, _ = self.calls(p, script)
        lines += read_lines
        results = [l for l in lines if l.startswith("dev_WLANTransmitPower = ") or l.startswith("dev_WLAN_TransmitPower = ")]
        self.assertEqual(results[:9], ["dev_WLANTransmitPower = 0 value = %d unsigned = %d" % (n, n) for n in (100, 50, 25, 12)] +
                         ["dev_WLANTransmitPower = -2 value = 13 unsigned = 13"] +
                         ["dev_WLAN_TransmitPower = 0"] * 2 + ["dev_WLAN_TransmitPower = -1"] * 2)
        reads = []
        for number, text in ((-4, ""), (50, "50"), (12, "12.5"), (-5, "")):
            reads += ["dev_WLANTransmitPower = 0 value = %d unsigned = %d" % (number, number & 0xffffffff),
                      'dev_WLAN_TransmitPower = 0 value = "%s"' % text]
        self.assertEqual(results[9:], reads)
        # The supported list names each step as TransmitPower takes it.
        for want in ('dev_WLAN_TransmitPowerSupported = 0 value = "100,50,25,12"',
                     'dev_WLANTransPowSup = 0 value = "100%|50%|25%|12.5%"',
                     'dev_WLAN_PossibleChannels = 0 value = "Auto,%s"' % ",".join(map(str, range(1, 14))),
                     'dev_WLAN_PossibleChannels = 0 value = "36,40,44"',  # the configured band's list
                     'dev_WLANChannelsInUse = 0 value = "Auto|%s"' % "|".join(map(str, range(1, 14)))):
            self.assertIn(want, lines)
        self.assertEqual(p.datagrams()[-1]["items"], [["query", CORE + ":freqs", "\0"]])
        # The power in use sent back changes nothing.
        p = self.peer([stored(CORE, "txpower", "-9")])
        _, sent = self.calls(p, "int dev_WLANTransmitPower set 12\nrole dev_apply_cmd\n")
        self.assertEqual(sent, [("get", CORE + ":txpower", "")])

    def test_flags_and_instances(self):
        p = self.peer([stored("wireless_ap-1", "enabled", "1"), stored("wireless_ap-1", "state", "WL_IF_UP"),
                       stored("wireless_ap-1", "tx_rate", "auto"),
                       stored(CORE, "sta_enabled", "1"), stored("wireless_wds-1", "mac", "00:11:22:33:44:55"),
                       {"key": "devmgr-0:inst_list", "value": "wireless_wds",
                        "items": [["devmgr-0:wireless_wds.inst0", "wireless_wds-0"],
                                  ["devmgr-0:wireless_wds.inst1", "wireless_wds-1"]]}])
        lines, sent = self.calls(p, "@locate 1 2 0 0\n"
                                    "int dev_WLAN_BeaconAdvEnabled set 1\nint dev_WLANSSIDAdv set 1\n"
                                    "int dev_WLAN_AutoRateFallBack set 0\nint dev_WLAN_AutoRateFallBack set 1\n"
                                    "int dev_WLAN_AutoRateFallBack get\ntext dev_WLAN_Status get\n"
                                    "text dev_WLAN_Status set Up\n"
                                    "text dev_WLAN_DeviceOperationMode get\n"
                                    "text dev_WLAN_DeviceOperationMode set InfrastructureAccessPoint\n"
                                    "text dev_WLAN_DeviceOperationMode set Bridge\n"
                                    "int dev_WLAN_Channel set 6\nint dev_WLAN_RadioEnabled set 0\n"
                                    "text dev_WLAN_PeerBSSID get\ntext dev_WLAN_PeerBSSID set 00:11:22:33:44:66\n"
                                    "int dev_WLAN_InsecureOOBAccess get\nint dev_WLAN_InsecureOOBAccess set 1\n"
                                    "text dev_WLAN_BasicDataTransmitRates get\n", code=1)
        self.assertIn("@@@ Warning: AutoRateFallBack disabled is not implemented!dev_WLAN_AutoRateFallBack = -2 ",
                      "\n".join(lines))
        for want in ("dev_WLAN_AutoRateFallBack = 0 value = 1 unsigned = 1", 'dev_WLAN_Status = 0 value = "Up"',
                     "dev_WLAN_Status = -1", 'dev_WLAN_DeviceOperationMode = 0 value = "WirelessStation"',
                     "dev_WLAN_DeviceOperationMode = -1", 'dev_WLAN_PeerBSSID = 0 value = "00:11:22:33:44:55"',
                     "dev_WLAN_InsecureOOBAccess = 0 value = 0 unsigned = 0",
                     'dev_WLAN_BasicDataTransmitRates = 0 value = "1,2,5.5,6,11,12,24"'):
            self.assertIn(want, lines)
        # Each write reads first: what reads as the value written (rate
        # "auto" as AutoRateFallBack 1) is not written again.
        requests = [x for x in sent if x[0] in ("get", "set", "query")]
        self.assertEqual(requests, [
            ("get", "wireless_ap-1:ssid_hidden", ""), ("set", "wireless_ap-1:ssid_hidden", "0"),
            ("get", "wireless_ap-1:ssid_hidden", ""), ("set", "wireless_ap-1:ssid_hidden", "1"),
            ("get", "wireless_ap-1:tx_rate", ""), ("get", "wireless_ap-1:tx_rate", ""), ("get", "wireless_ap-1:tx_rate", ""),
            ("get", "wireless_ap-1:enabled", ""), ("query", "wireless_ap-1:state", ""),
            ("get", CORE + ":sta_enabled", ""), ("get", CORE + ":sta_enabled", ""), ("set", CORE + ":sta_enabled", "0"),
            ("get", CORE + ":channel", ""), ("set", CORE + ":channel", "6"),
            ("get", CORE + ":enabled", ""), ("set", CORE + ":enabled", "0"),
            ("query", "devmgr-0:inst_list", "wireless_wds"), ("get", "wireless_wds-1:mac", ""),
            ("query", "devmgr-0:inst_list", "wireless_wds"), ("get", "wireless_wds-1:mac", ""),
            ("set", "wireless_wds-1:mac", "00:11:22:33:44:66")])
        # Status and the enabled flags read only "0" and "1".
        for text, status, flag in (("0", "Disabled", 0), ("2", None, None)):
            q = self.peer([stored("wireless_ap-0", "enabled", text), stored(CORE, "enabled", text)])
            lines, _ = self.calls(q, "@locate 1 1 0 0\ntext dev_WLAN_Status get\nint dev_WLAN_Enable get\n"
                                     "int dev_WLAN_RadioEnabled get\n", 0 if status else 1)
            if status:
                self.assertIn('dev_WLAN_Status = 0 value = "Disabled"', lines)
                self.assertIn("dev_WLAN_Enable = 0 value = 0 unsigned = 0", lines)
            else:
                for want in ("@@@ Unknown WLAN status 2", "@@@ Unknown WLAN enabled status 2",
                             "@@@ Unknown RadioEnabled mode 2"):
                    self.assertIn(want, lines)
        # An enabled access point reads Up only while orch has it up; a state
        # that cannot be had fails the read.
        for state, want in (("WL_IF_DOWN", 'dev_WLAN_Status = 0 value = "Error"'),
                            ("WL_IF_UPPING", 'dev_WLAN_Status = 0 value = "Error"'),
                            (None, "@@@ Unable to get dev_WLAN_Status")):
            rules = [stored("wireless_ap-0", "enabled", "1")]
            if state:
                rules.append(stored("wireless_ap-0", "state", state))
            q = self.peer(rules)
            lines, sent = self.calls(q, "@locate 1 1 0 0\ntext dev_WLAN_Status get\n", 0 if state else 1)
            self.assertIn(want, lines)
            self.assertEqual(sent, [("get", "wireless_ap-0:enabled", ""), ("query", "wireless_ap-0:state", "")])
        # No WDS instance: PeerBSSID reads empty and a write changes nothing.
        q = self.peer([{"key": "devmgr-0:inst_list", "items": []}])
        lines, sent = self.calls(q, "@locate 1 1 0 0\ntext dev_WLAN_PeerBSSID get\n"
                                    "text dev_WLAN_PeerBSSID set 00:11:22:33:44:66\n")
        self.assertIn('@@@ wireless_wds get instances faileddev_WLAN_PeerBSSID = 0 value = ""', lines)
        self.assertEqual([x[1] for x in sent], ["devmgr-0:inst_list"] * 2)
        # The empty peer is taken back where it is what the peer reads, with
        # nothing written; beside a stored peer it is refused.
        wds = {"key": "devmgr-0:inst_list", "value": "wireless_wds",
               "items": [["devmgr-0:wireless_wds.inst0", "wireless_wds-0"]]}
        for mac, rc in (("", "0"), ("00:11:22:33:44:55", "-2")):
            q = self.peer([wds, stored("wireless_wds-0", "mac", mac)])
            lines, sent = self.calls(q, "@locate 1 1 0 0\ntext dev_WLAN_PeerBSSID set ''\n", 0 if rc == "0" else 1)
            self.assertIn("dev_WLAN_PeerBSSID = " + rc, lines)
            self.assertEqual([x for x in sent if x[0] == "set"], [])

    def test_security(self):
        rows = (("None", "off"), ("Basic", "wep"), ("WPA", "wpa"), ("11i", "wpa2"), ("WPAand11i", "wpa_both"))
        # Each stored mode answers the three reads of one row, then "tkip".
        p = self.peer([dict(stored("wireless_ap-0", "sec_mode", m), times=3) for _, m in rows] +
                      [dict(stored("wireless_ap-0", "sec_mode", "tkip"), times=1)])
        script = "@locate 1 1 0 0\n" + ("text dev_WLAN_BeaconType get\ntext dev_WLAN_WPAEncryptionModes get\n"
                                       "text dev_WLAN_IEEE11iEncryptionModes get\n") * len(rows)
        script += "text dev_WLAN_BeaconType get\ntext dev_WLAN_BeaconType set WEP\n"
        lines, sent = self.calls(p, script, code=1)
        reads = []
        for beacon, mode in rows:
            both = mode == "wpa_both"
            reads += ['dev_WLAN_BeaconType = 0 value = "%s"' % beacon,
                      'dev_WLAN_WPAEncryptionModes = 0 value = "%s"' % ("TKIPandAESEncryption" if both else "TKIPEncryption"),
                      'dev_WLAN_IEEE11iEncryptionModes = 0 value = "%s"' % ("TKIPandAESEncryption" if both else "AESEncryption")]
        got = [l for l in lines if " value = " in l]
        self.assertEqual(got[:len(reads)], reads)
        out = "\n".join(lines)
        # An unknown stored mode reads empty, successfully; an unknown
        # written one is a wrong value.
        self.assertIn('@@@ Unknown sec mode tkip\ndev_WLAN_BeaconType = 0 value = ""', out)
        self.assertIn("@@@ Unknown sec mode WEP\ndev_WLAN_BeaconType = -2", out)
        self.assertEqual([x for x in sent if x[0] == "set"], [])
        # BeaconType and the encryption modes of one request are kept and
        # judged together once all are in (op done), whatever their order: a
        # mode against the request's BeaconType, else the one in use; a mode
        # that does not go with it is a wrong value and nothing is written.
        # (stored mode, [(parameter, value, its verdict)], mode written)
        beacon, wpa, wpa2, basic = ("BeaconType", "WPAEncryptionModes", "IEEE11iEncryptionModes",
                                    "BasicEncryptionModes")
        both = "TKIPandAESEncryption"
        cases = (("wpa2", [(beacon, "WPAand11i", 0), (wpa, both, 0), (wpa2, both, 0)], "wpa_both"),
                 ("wpa2", [(wpa, both, 0), (wpa2, both, 0), (beacon, "WPAand11i", 0)], "wpa_both"),
                 ("wpa", [(beacon, "None", 0), (basic, "None", 0)], "off"),
                 ("off", [(beacon, "Basic", 0), (basic, "WEPEncryption", 0)], "wep"),
                 ("wpa2", [(beacon, "WPA", 0), (wpa2, both, -2)], None),
                 ("wpa_both", [(wpa2, "AESEncryption", -2)], None),
                 ("wpa2", [(wpa, both, -2)], None),
                 # Sent back as read: nothing written.
                 ("wpa2", [(beacon, "11i", 0), (basic, "WEPEncryption", 0), (wpa, "TKIPEncryption", 0),
                           (wpa2, "AESEncryption", 0)], None),
                 ("wpa2", [(wpa2, "AESEncryption", 0), (wpa, "TKIPEncryption", 0)], None))
        for probe in (False, True):
            for mode, values, written in cases if not probe else cases[:1] + cases[4:5]:
                with self.subTest(mode=mode, values=values, probe=probe):
                    p = self.peer([stored("wireless_ap-0", "sec_mode", mode)])
                    script = "@locate 1 1 0 0\n" + ("@probe on\n" if probe else "")
                    script += "".join("text dev_WLAN_%s set %s\n" % (n, v) for n, v, _ in values)
                    script += "".join("int dev_WLAN_%s done 1\n" % n for n, _, _ in values)
                    script += "@probe off\nrole dev_apply_cmd\n"
                    refused = any(rc for _, _, rc in values)
                    lines, sent = self.calls(p, script, code=1 if refused else 0)
                    self.assertEqual([l for l in lines if l.startswith("dev_WLAN_") and " = 4" in l],
                                     ["dev_WLAN_%s = 4" % n for n, _, _ in values])
                    self.assertEqual([l.split(" value")[0] for l in lines if " value = 1 " in l],
                                     ["dev_WLAN_%s = %d" % (n, rc) for n, _, rc in values])
                    sets = [x for x in sent if x[0] == "set" and not x[1].endswith("uuid_update")]
                    want = [("set", "wireless_ap-0:sec_mode", written)] if written and not probe else []
                    self.assertEqual(sets, want)
                    self.assertEqual(("command", CORE + ":apply", "") in sent, bool(want))
        # Two access points judged at once, the second's write refused by
        # orch: the first's mode is put back, whichever the engine asks first.
        p = self.peer([stored("wireless_ap-0", "sec_mode", "wpa2"), stored("wireless_ap-1", "sec_mode", "wpa2"),
                       {"key": "wireless_ap-1:sec_mode", "value": "wpa", "status": 1}])
        lines, sent = self.calls(p, "@locate 1 2 0 0\ntext dev_WLAN_BeaconType set WPA\n@locate 1 1 0 0\n"
                                    "text dev_WLAN_BeaconType set WPA\n@locate 1 2 0 0\nint dev_WLAN_BeaconType done 1\n"
                                    "@locate 1 1 0 0\nint dev_WLAN_BeaconType done 0\n", code=1)
        self.assertEqual([x[1:] for x in sent if x[0] == "set"],
                         [("wireless_ap-0:sec_mode", "wpa"), ("wireless_ap-1:sec_mode", "wpa"),
                          ("wireless_ap-0:sec_mode", "wpa2")])
        self.assertTrue(any(l.endswith("dev_WLAN_BeaconType = -1 value = 1 unsigned = 1") for l in lines), lines)

    def test_wep_keys_and_secrets(self):
        secrets = ["0123456789", "012345678g", "0123456789abcdef0123456789", "s3cret-passphrase", "psk-text"]
        ap = "wireless_ap-0"
        # A key of the wrong length (13 characters among them) or not in
        # hexadecimal digits is a wrong value (-2).
        cases = (("1", secrets[0], [("set", ap + ":wep_key_type", "0"), ("set", ap + ":wep_key1", secrets[0])], 0),
                 ("1", secrets[1], [("set", ap + ":wep_key_type", "0")], -2),
                 ("1", secrets[2], [("set", ap + ":wep_key_type", "0")], -2),
                 ("0", secrets[0], [("set", ap + ":wep_key1", secrets[0])], 0),
                 ("3", secrets[2], [("set", ap + ":wep_key_type", "2"), ("set", ap + ":wep_key1", secrets[2])], 0),
                 ("2", secrets[0], [], -2), ("2", "13characters!", [], -2), ("0", secrets[2], [], -2),
                 ("4", secrets[0], [], -1))
        p = self.peer([dict(stored(ap, "wep_key_type", t), times=1) for t, _, _, _ in cases])
        for ktype, key, sent_after, rc in cases:
            with self.subTest(ktype=ktype, key=key):
                lines, sent = self.calls(p, "@locate 1 1 1 0\ntext dev_WLAN_WEPKey set %s\nrole dev_apply_cmd\n" % key,
                                         1 if rc else 0)
                self.assertTrue(any(l.endswith("dev_WLAN_WEPKey = %d" % rc) for l in lines), lines)
                self.assertEqual(sent[0], ("get", ap + ":wep_key_type", ""))
                self.assertEqual([x for x in sent[1:] if x[1].startswith("wireless_ap")], sent_after)
                self.assertEqual(("command", CORE + ":apply", "") in sent, rc == 0)
        p = self.peer([stored(ap, "wep_key_type", "0"), stored(ap, "wpa_auth_type", "2"), stored(ap, "wep_key_index", "3")])
        lines, sent = self.calls(p, "@locate 1 1 3 0\ntext dev_WLAN_WEPKey set %s\ntext dev_WLAN_WEPKey get\n"
                                    "text dev_WLAN_KeyPassphrase set %s\ntext dev_WLAN_KeyPassphrase get\n"
                                    "text dev_WLAN_PSK_PreSharedKey set %s\ntext dev_WLAN_PSK_PreSharedKey get\n"
                                    "text dev_WLAN_AuthServiceMode get\ntext dev_WLAN_WPAAuthenticationMode get\n"
                                    "text dev_WLAN_WEPEncryptionLevel get\nint dev_WLAN_WEPKeyIndex get\n"
                                    "int dev_WLAN_WEPKeyIndex set 2\ninst dev_wep_inst\ninst dev_presharedkey_inst\n"
                                    "obj dev_obj_wep add\nobj dev_obj_preshared add\n"
                                    % (secrets[0], secrets[3], secrets[4]), code=1)
        self.assertEqual(sent[:2], [("get", ap + ":wep_key_type", ""), ("set", ap + ":wep_key3", secrets[0])])
        self.assertIn(("set", ap + ":wpa_password", secrets[3]), sent)
        out = "\n".join(lines)
        for want in ('dev_WLAN_WEPKey = 0 value = ""', 'dev_WLAN_KeyPassphrase = 0 value = ""',
                     'dev_WLAN_PSK_PreSharedKey = 0 value = ""', 'dev_WLAN_AuthServiceMode = 0 value = "RadiusClient"',
                     'dev_WLAN_WPAAuthenticationMode = 0 value = ""', 'dev_WLAN_WEPEncryptionLevel = 0 value = "40-bit"',
                     "dev_WLAN_WEPKeyIndex = 0 value = 3 unsigned = 3", "dev_wep_inst = 0 list = 1 2 3 4",
                     "dev_presharedkey_inst = 0 list = 1", "dev_obj_wep = -1 number = 0",
                     "dev_obj_preshared = -1 number = 0"):
            self.assertIn(want, out)
        self.assertIn(("set", ap + ":wep_key_index", "2"), sent)
        self.assertNotIn(secrets[4], str(sent))
        for secret in secrets:
            self.assertNotIn(secret, out)

    def test_written_as_read(self):
        """A value written as the parameter reads it changes nothing: no
        set and no apply. EAP authentication needs a RADIUS server's
        address and secret; each access point reads its own BSSID."""
        ap = "wireless_ap-0"
        p = self.peer([stored(ap, k, v) for k, v in (("enabled", "1"), ("ssid", "lab"), ("tx_rate", "auto"),
                                                     ("ssid_hidden", "0"), ("acl_mode", "2"), ("wep_auth_type", "open"),
                                                     ("wpa_auth_type", "0"), ("wep_key_index", "1"))] +
                      [stored(CORE, k, v) for k, v in (("enabled", "1"), ("sta_enabled", "0"), ("wps_state", "2"),
                                                       ("txpower", "0"), ("txmode", "11bgn"))] +
                      # The radio chooses its channel (two gets), and chose 6.
                      [dict(stored(CORE, "channel", "0"), times=2),
                       {"key": CORE + ":channel", "value": "\0", "items": [[CORE + ":channel", "6"]]}])
        writes = ("int dev_WLAN_Enable set 1", "text dev_WLAN_SSID set lab", "text dev_WLAN_MaxBitRate set auto",
                  "int dev_WLAN_AutoRateFallBack set 1", "int dev_WLAN_BeaconAdvEnabled set 1", "int dev_WLANSSIDAdv set 0",
                  "int dev_WLAN_MACAddrControlEnabled set 0", "text dev_WLAN_BasicAuthMode set None",
                  "text dev_WLAN_WPAAuthenticationMode set PSKAuthentication", "int dev_WLAN_WEPKeyIndex set 1",
                  "int dev_WLAN_RadioEnabled set 1", "text dev_WLAN_DeviceOperationMode set InfrastructureAccessPoint",
                  "text dev_WLAN_WPSState set configured", "int dev_WLANAutoChanEnable set 1", "int dev_WLAN_Channel set 6",
                  "int dev_WLANTransmitPower set 100", "text dev_WLAN_Standard set bgn")
        lines, sent = self.calls(p, "@locate 1 1 0 0\n" + "\n".join(writes) + "\nrole dev_apply_cmd\n")
        self.assertEqual([l.split(" value")[0] for l in lines if l.startswith("dev_WLAN")],
                         [w.split()[1] + " = 0" for w in writes])
        self.assertEqual([x for x in sent if x[0] not in ("get", "query")], [])
        # EAP without a RADIUS server is refused; with one it is written.
        for radius, rc in (([], -2), ([stored(ap, "wpa_radius_addr", "192.0.2.7")], -2),
                           ([stored(ap, "wpa_radius_addr", "192.0.2.7"), stored(ap, "wpa_radius_key", "K")], 0)):
            p = self.peer([stored(ap, "wpa_auth_type", "0")] + radius)
            lines, sent = self.calls(p, "@locate 1 1 0 0\ntext dev_WLAN_WPAAuthenticationMode set EAPAuthentication\n",
                                     1 if rc else 0)
            self.assertIn("dev_WLAN_WPAAuthenticationMode = %d" % rc, lines)
            self.assertEqual(("set", ap + ":wpa_auth_type", "1") in sent, rc == 0)
        # The first access point's BSSID is the board's Wi-Fi address, the
        # others their interface's own (none while it is not made).
        p = self.peer([{"key": "sysmgr-0:getenv", "items": [["sysmgr-0:getenv", "00:1A:2B:3C:4D:52"]]},
                       {"key": "wireless_ap-1:ap_mac", "items": [["wireless_ap-1:ap_mac", "02-1A-2B-3C-4D-53"]]},
                       {"key": "wireless_ap-2:ap_mac", "items": [["wireless_ap-2:ap_mac", "00-00-00-00-00-00"]]}])
        lines, sent = self.calls(p, "".join("@locate 1 %d 0 0\ntext dev_WLAN_BSSID get\n" % j for j in (1, 2, 3)))
        self.assertEqual([l for l in lines if l.startswith("dev_")],
                         ['dev_WLAN_BSSID = 0 value = "00:1A:2B:3C:4D:52"', 'dev_WLAN_BSSID = 0 value = "02:1A:2B:3C:4D:53"',
                          'dev_WLAN_BSSID = 0 value = ""'])

    def test_session_applies_once(self):
        p = self.peer()
        _, sent = self.calls(p, "@locate 1 1 0 0\ntext dev_WLAN_SSID set lab\nint dev_WLAN_Channel set 6\n"
                                "text dev_WLAN_BeaconType set 11i\nint dev_WLAN_BeaconType done 1\n@end_session\n")
        self.assertEqual(sent[-3:], [("command", "cfgmgr-0:save", ""), ("set", CORE + ":wps_config_uuid_update", ""),
                                    ("command", CORE + ":apply", "")])

    def test_stations(self):
        three = ["00:11:22:33:44:0%d" % n for n in (1, 2, 3)]
        twelve = ["00:11:22:33:44:%02d" % n for n in range(1, 13)]
        leases = [["dhcps-0:lease0.mac", "aa:bb:cc:00:00:01"], ["dhcps-0:lease0.ip", "192.168.1.10"],
                  ["dhcps-0:lease1.mac", "aa:bb:cc:00:00:02"], ["dhcps-0:lease1.ip", "192.168.1.11"]]
        cases = [("wireless_ap-0", three, "1 2 3", 3), ("wireless_ap-1", twelve, "1 2 3 4 5 6 7 8 9", 12),
                 ("wireless_ap-2", [], "", 0)]
        p = self.peer([{"key": ap + ":sta_list", "items": station_items(ap, macs) if macs else []}
                       for ap, macs, _, _ in cases] +
                      [{"key": "wireless_ap-3:sta_list", "items": station_items("wireless_ap-3", ["AA:BB:CC:00:00:02",
                                                                                                  "02:00:00:00:00:09"])},
                       {"key": "dhcps-0:leases", "items": leases}])
        for j, (ap, macs, listed, total) in enumerate(cases, 1):
            with self.subTest(ap=ap):
                lines, sent = self.calls(p, "@locate 1 %d 2 0\nint dev_WLAN_TotalAssociations get\n"
                                            "inst dev_WLAN_Associations_inst\n" % j)
                self.assertIn("dev_WLAN_TotalAssociations = 0 value = %d unsigned = %d" % (total, total), lines)
                self.assertIn(("dev_WLAN_Associations_inst = 0 list = " + listed).strip(), lines)
                self.assertEqual(sent, [("query", ap + ":sta_list", "")] * 2)
        lines, _ = self.calls(p, "@locate 1 1 2 0\ntext dev_WLAN_Assoc_DeviceMACAddress get\n"
                                 "text dev_WLAN_Assoc_DeviceRSSI get\n"
                                 "@locate 1 1 5 0\ntext dev_WLAN_Assoc_DeviceMACAddress get\n"
                                 "@locate 1 3 1 0\ntext dev_WLAN_Assoc_DeviceMACAddress get\n"
                                 "text dev_WLAN_Assoc_DeviceIPAddress get\n"
                                 "@locate 1 4 1 0\ntext dev_WLAN_Assoc_DeviceIPAddress get\n"
                                 "int dev_WLAN_Assoc_DeviceAuthState get\n"
                                 "@locate 1 4 2 0\ntext dev_WLAN_Assoc_DeviceIPAddress get\n"
                                 "text dev_WLAN_Assoc_DeviceIPAddress set 1.2.3.4\nobj dev_obj_wlan_assoc add\n", code=1)
        for want in ('dev_WLAN_Assoc_DeviceMACAddress = 0 value = "00:11:22:33:44:02"',
                     'dev_WLAN_Assoc_DeviceRSSI = 0 value = "62"', 'dev_WLAN_Assoc_DeviceMACAddress = -1 value = ""',
                     'dev_WLAN_Assoc_DeviceMACAddress = 0 value = ""', 'dev_WLAN_Assoc_DeviceIPAddress = 0 value = ""',
                     'dev_WLAN_Assoc_DeviceIPAddress = 0 value = "192.168.1.11"',
                     "dev_WLAN_Assoc_DeviceAuthState = 0 value = 0 unsigned = 0", "dev_WLAN_Assoc_DeviceIPAddress = -1",
                     "dev_obj_wlan_assoc = -1 number = 0"):
            self.assertIn(want, "\n".join(lines))
        # The upper-case station found its lower-case lease; the other has none.
        self.assertEqual([l for l in lines if l.startswith("dev_WLAN_Assoc_DeviceIPAddress = 0")][-2:],
                         ['dev_WLAN_Assoc_DeviceIPAddress = 0 value = "192.168.1.11"',
                          'dev_WLAN_Assoc_DeviceIPAddress = 0 value = ""'])

    def test_mended_reads_and_refused_values(self):
        channels = (("0", 1), ("auto", 1), ("AUTO", 1), ("Auto", 1), ("6", 0))
        acls = (("1", 1), ("0", 0), ("2", 0))
        p = self.peer([dict(stored(CORE, "channel", c), times=1) for c, _ in channels] +
                      [dict(stored("wireless_ap-0", "acl_mode", a), times=1) for a, _ in acls])
        lines, _ = self.calls(p, "@locate 1 1 0 0\n" + "int dev_WLANAutoChanEnable get\n" * len(channels) +
                              "int dev_WLAN_MACAddrControlEnabled get\n" * len(acls))
        self.assertEqual(lines, ["dev_WLANAutoChanEnable = 0 value = %d unsigned = %d" % (v, v) for _, v in channels] +
                         ["dev_WLAN_MACAddrControlEnabled = 0 value = %d unsigned = %d" % (v, v) for _, v in acls])
        # Off fixes the channel the radio uses while it chooses one, and
        # keeps a channel fixed already (by a Channel written before it in
        # the same request too); on makes it choose.
        p = self.peer([{"key": CORE + ":channel", "value": "\0", "items": [[CORE + ":channel", "auto"]], "times": 1},
                       {"key": CORE + ":channel", "value": "\0", "items": [[CORE + ":channel", "11"]]}])
        _, sent = self.calls(p, "int dev_WLANAutoChanEnable set 0\nint dev_WLANAutoChanEnable set 0\n"
                                "int dev_WLANAutoChanEnable set 1\n")
        self.assertEqual(sent, [("get", CORE + ":channel", ""), ("query", CORE + ":channel", ""),
                                ("set", CORE + ":channel", "11"), ("get", CORE + ":channel", ""),
                                ("get", CORE + ":channel", ""), ("set", CORE + ":channel", "Auto")])
        # Channel: the one fixed, or the one the radio chose, is not written
        # again; another is.
        for conf, used, channel, written in (("6", "6", 6, False), ("auto", "6", 6, False), ("0", "6", 9, True),
                                             ("6", "6", 9, True)):
            p = self.peer([dict(stored(CORE, "channel", conf), times=1),
                           {"key": CORE + ":channel", "value": "\0", "items": [[CORE + ":channel", used]]}])
            _, sent = self.calls(p, "int dev_WLAN_Channel set %d\n" % channel)
            self.assertEqual(("set", CORE + ":channel", str(channel)) in sent, written, (conf, channel))
        lines, sent = self.calls(p, "@locate 1 1 0 0\ntext dev_WLAN_SSID set a\\x0ab\n"
                                    "text dev_WLAN_KeyPassphrase set correct\\x0dhorse\n"
                                    "text dev_WLAN_PeerBSSID set aa:bb:cc:dd:ee:ff;id\n"
                                    "text dev_WLAN_PeerBSSID set aa:bb:cc:dd:ee\n", code=1)
        self.assertEqual([l for l in lines if l.startswith("dev_")],
                         ["dev_WLAN_SSID = -2", "dev_WLAN_KeyPassphrase = -2", "dev_WLAN_PeerBSSID = -2",
                          "dev_WLAN_PeerBSSID = -2"])
        self.assertEqual(sent, [])
        self.assertNotIn("horse", "\n".join(lines))
        # A blank is no line break: the value goes out whole.
        _, sent = self.calls(p, "@locate 1 1 0 0\ntext dev_WLAN_SSID set lab\\x20ssid\n")
        self.assertEqual(sent, [("get", "wireless_ap-0:ssid", ""), ("set", "wireless_ap-0:ssid", "lab ssid")])

    def test_values_beyond_their_ranges(self):
        # Each value outside what the parameter can hold is a wrong value
        # (-2), answered before anything goes to orch; the edges are taken,
        # and a pre-shared key takes effect as the access point's raw key.
        psk = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"
        refused = ("text dev_WLAN_KeyPassphrase set short", "text dev_WLAN_KeyPassphrase set " + "k" * 64,
                   "text dev_WLAN_PSK_PreSharedKey set " + psk[:63], "text dev_WLAN_PSK_PreSharedKey set " + psk[:63] + "g",
                   "text dev_WLAN_PSK_PreSharedKey set " + psk + "0", "int dev_WLAN_InsecureOOBAccess set 1",
                   "text dev_ProvisioningCode set " + "P" * 65, "int dev_classification_tos set 64",
                   "int dev_classification_tos set -2", "text dev_classification_interface set nosuch;reboot")
        p = self.peer(qos_rules(({"rule_id": "1"},)))
        lines, sent = self.calls(p, "@locate 1 1 1 0\n" + "\n".join(refused) + "\n", code=1)
        self.assertEqual([l.split(" value")[0] for l in lines if " = " in l],
                         [r.split()[1] + " = -2" for r in refused])
        # (The code is compared with the stored one first: one that long
        # reads back when another writer stored it.)
        self.assertEqual(sent, [("get", "tr069-0:provisioningcode", "")])
        lines, sent = self.calls(p, "@locate 1 1 1 0\ntext dev_WLAN_KeyPassphrase set 8chars!!\n"
                                    "text dev_WLAN_KeyPassphrase set %s\ntext dev_WLAN_PSK_PreSharedKey set %s\n"
                                    "text dev_WLAN_PSK_PreSharedKey get\nint dev_WLAN_InsecureOOBAccess set 0\n"
                                    "text dev_ProvisioningCode set %s\nint dev_classification_tos set 63\n"
                                    "role dev_apply_cmd\n" % ("k" * 63, psk, "P" * 64))
        self.assertIn('dev_WLAN_PSK_PreSharedKey = 0 value = ""', lines)
        self.assertEqual([x for x in sent if x[0] == "set" or x[0] == "command"],
                         [("set", "wireless_ap-0:wpa_password", "8chars!!"),
                          ("set", "wireless_ap-0:wpa_password", "k" * 63),
                          ("set", "wireless_ap-0:wpa_password", psk), ("set", "tr069-0:provisioningcode", "P" * 64),
                          ("set", "qos-0:rule_dscp_tos", "1_63"), ("set", CORE + ":wps_config_uuid_update", ""),
                          ("command", CORE + ":apply", ""), ("command", "qos-0:apply", "")])

    def test_notification_sources(self):
        """Op 2 of every WLAN parameter function names no source and sends
        nothing; the few the table marks answer -1, the rest 0."""
        with open(os.path.join(HERE, "../dev_func.list")) as f:
            rows = f.read().split("include wlan.h\n", 1)[1].splitlines()
        # wlan.h's rows end where the next header's begin.
        rows = rows[:next((i for i, r in enumerate(rows) if r.startswith("include ")), len(rows))]
        names = [r.split()[0] for r in rows if r and not r.startswith("#")]
        names = [n for n in names if not n.startswith(("dev_obj_", "get_")) and not n.endswith("_inst")]
        failing = {"dev_WLANName", "dev_WLANChannelsInUse", "dev_WLANTransPowSup", "dev_WLANAutoChanEnable",
                   "dev_WLANTransmitPower", "dev_WLANSSIDAdv", "dev_WLAN_TotalIntFailures",
                   "dev_WLAN_Assoc_DeviceIPAddress", "dev_WLAN_Assoc_DeviceAuthState"}
        self.assertGreater(len(names), 45)
        self.assertLessEqual(failing, set(names))
        p = self.peer()
        lines, sent = self.calls(p, "@locate 1 1 1 0\n" + "".join("text %s noti\n" % n for n in names), code=1)
        self.assertEqual(lines, ["%s = %d" % (n, -1 if n in failing else 0) for n in names])
        self.assertEqual(sent, [])

    def test_lan_and_wlan_instances(self):
        insts = lambda cls, names: {"key": "devmgr-0:inst_list", "value": cls,
                                    "items": [["devmgr-0:%s.inst%d" % (cls, i), n] for i, n in enumerate(names)]}
        p = self.peer([insts("lan", ["lan-0", "lan-1"]),
                       insts("wireless_ap", ["wireless_ap-0", "wireless_ap-1", "wireless_ap-2"]),
                       {"key": "lan-0:settings", "items": [["lan-0:settings.type", "static"],
                                                           ["lan-0:settings.static", "static-0"],
                                                           ["lan-0:settings.bridge", "bridge_vlan-1"]]},
                       {"key": "lan-1:settings", "items": [["lan-1:settings.bridge", "eth-0"]]},
                       {"key": "bridge_vlan-1:ifaces", "items": [["bridge_vlan-1:iface0", "eth-0"],
                                                                 ["bridge_vlan-1:iface1", "wireless_ap-2"],
                                                                 ["bridge_vlan-1:iface2", "wireless_wds-0"],
                                                                 ["bridge_vlan-1:iface3", "wireless_ap-0"]]},
                       {"key": "lan-2:settings", "status": 1}])
        lines, sent = self.calls(p, "inst get_lan_instance\n@locate 1 0 0 0\ninst get_wlan_instance\n"
                                    "@locate 2 0 0 0\ninst get_wlan_instance\n@locate 3 0 0 0\ninst get_wlan_instance\n"
                                    "obj dev_obj_wlandev add\n", code=1)
        self.assertEqual([l.strip() for l in lines if l.strip().startswith(("get_", "dev_"))],
                         ["get_lan_instance = 0 list = 1 2", "get_wlan_instance = 0 list = 3 1",
                          "get_wlan_instance = 0 list = 1 2 3", "get_wlan_instance = -1 list =",
                          "dev_obj_wlandev = -1 number = 0"])
        self.assertIn("@@@ Lan get settings failed", lines)
        self.assertEqual(p.datagrams()[1]["items"], wrapped("get", "lan-0", "lan-0:settings"))
def inst_rule(cls, names):
    """devmgr-0's inst_list answer for cls."""
    return {"key": "devmgr-0:inst_list", "value": cls,
            "items": [["devmgr-0:%s.inst%d" % (cls, i), n] for i, n in enumerate(names)]}


def items_rule(key, pairs, **more):
    """A rule answering module:key with the items (module:item, value)."""
    module = key.split(":")[0]
    rule = {"key": key, "items": [["%s:%s" % (module, k), v] for k, v in pairs]}
    rule.update(more)
    return rule


def lease_items(leases):
    """A leases answer: each lease (mac, ip, name, days, hours, codes)."""
    out = []
    for n, (mac, ip, name, days, hours, codes) in enumerate(leases):
        out += [("lease%d.mac" % n, mac), ("lease%d.ip" % n, ip), ("lease%d.name" % n, name),
                ("lease%d.expire_days" % n, days), ("lease%d.expire_hours" % n, hours)]
        out += [("lease%d.code%d" % (n, k), c) for k, c in enumerate(codes, 1)]
    return out


LAN0 = items_rule("lan-0:settings", [("settings.type", "static"), ("settings.static", "static-0"),
                                     ("settings.bridge", "bridge_vlan-0")])


class Lan(PeerCase):
    """LANDevice host configuration, Hosts, Ethernet interfaces and counts,
    Layer2Bridging and ManageableDevice against the recording peer."""

    def calls(self, p, script, code=0):
        """The results devcall printed (a trace without its line break
        left out) and the requests sent."""
        before = len(p.datagrams())
        out = p.run(script, code)
        lines = []
        for line in out.splitlines():
            m = re.search(r"((?:dev_|get_|no_obj_)\w* = -?\d+.*)$", line)
            lines.append(m.group(1) if m else line)
        return lines, plain(p.datagrams()[before:])

    def test_host_configuration(self):
        p = self.peer([LAN0,
                       items_rule("lan-1:settings", [("settings.type", "dhcpc"), ("settings.dhcpc", "dhcpc-2"),
                                                     ("settings.bridge", "bridge_vlan-1")]),
                       items_rule("lan-2:settings", [("settings.type", "static"), ("settings.static", "static-1")]),
                       inst_rule("dhcps", ["dhcps-1", "dhcps-0"]),
                       items_rule("dhcps-0:settings", [("enabled", "1"), ("iface", "lan-0"), ("startip", "192.168.1.2"),
                                                       ("endip", "192.168.1.254"), ("subnet", "255.255.255.0")]),
                       items_rule("dhcps-1:settings", [("enabled", "1"), ("iface", "lan-10")]),
                       items_rule("static-0:settings", [("settings.ip", "192.168.1.1"), ("settings.mask", "255.255.255.0")]),
                       items_rule("dhcpc-2:localip", [("localip", "10.0.0.5")]),
                       items_rule("lan-3:settings", [("settings.type", "dhcpc"), ("settings.dhcpc", "dhcpc-3")]),
                       items_rule("dhcpc-3:localip", [("localip", "-")]),
                       {"key": "dhcps-0:check_pool", "silent": True}])
        lines, sent = self.calls(p, "@locate 1 1 0 0\n"
                                    "text dev_LH_IPInterface_IPAddress set 192.168.2.1\n"
                                    "text dev_LH_IPInterface_IPAddress get\ntext dev_LH_IPInterface_IPAddress noti\n"
                                    "text dev_LH_IPInterface_SubnetMask noti\n"
                                    "text dev_LANHost_MinAddress get\ntext dev_LANHost_MinAddress noti\n"
                                    "int dev_LANHost_DHCPServerEnable set 0\nint dev_LANHost_DHCPServerEnable get\n"
                                    "int dev_LANHost_DHCPServerEnable done 1\n"
                                    "inst get_ipinterface_instance\nint dev_LANHost_IPnum get\n@end_session\n")
        for want in ("dev_LH_IPInterface_IPAddress = 0", 'dev_LH_IPInterface_IPAddress = 0 value = "192.168.1.1"',
                     "source static-0 settings/ip", "source static-0 settings/mask",
                     'dev_LANHost_MinAddress = 0 value = "192.168.1.2"', "source dhcps-0 settings/startip",
                     "dev_LANHost_DHCPServerEnable = 0 value = 1 unsigned = 1",
                     "get_ipinterface_instance = 0 list = 1", "dev_LANHost_IPnum = 0 value = 1 unsigned = 1"):
            self.assertIn(want, lines)
        # The pool's values kept by their sets go out in one committed
        # transaction once all are in, then the LAN's own address.
        self.assertEqual([x for x in sent if x[0] in ("set", "command")],
                         [("set", "dhcps-0:enabled", "0"), ("set", "static-0:ip", "192.168.2.1"),
                          ("command", "cfgmgr-0:save", ""), ("command", "dhcps-0:apply", ""),
                          ("command", "static-0:apply", "")])
        self.assertIn([("command", "cfgmgr-0:begin_transaction", "dhcps-0"), ("set", "dhcps-0:enabled", "0"),
                       ("set", "dhcps-0:gw", "192.168.2.1"), ("command", "cfgmgr-0:commit", "dhcps-0"),
                       ("command", "cfgmgr-0:end_transaction", "dhcps-0")],
                      [[(t, k, v.strip("\0")) for t, k, v in m["items"]] for m in p.datagrams()])
        # Each value sent back as it reads (a DHCP client's address too, "-"
        # without a lease) is taken, kept for nothing and written nowhere: no
        # server or LAN address restarts.
        same = [(1, "text", "dev_LH_IPInterface_IPAddress", "192.168.1.1"),
                (1, "text", "dev_LH_IPInterface_SubnetMask", "255.255.255.0"),
                (1, "int", "dev_LANHost_DHCPServerEnable", "1"), (1, "text", "dev_LANHost_MinAddress", "192.168.1.2"),
                (1, "text", "dev_LANHost_MaxAddress", "192.168.1.254"),
                (1, "text", "dev_LANHost_SubnetMask", "255.255.255.0"),
                (2, "text", "dev_LH_IPInterface_IPAddress", "10.0.0.5"),
                (4, "text", "dev_LH_IPInterface_IPAddress", "-")]
        lines, sent = self.calls(p, "".join("@locate %d 1 0 0\n%s %s set %s\n" % c for c in same) + "@end_session\n")
        self.assertEqual([l.split(" value = ")[0] for l in lines if l.startswith("dev_")],
                         ["%s = 0" % c[2] for c in same])
        # (devcall saves after any set call that answered 0)
        self.assertEqual([x for x in sent if x[0] in ("set", "command")], [("command", "cfgmgr-0:save", "")])
        # A DHCP-client LAN: the write is refused before any set, the read
        # is the client's address, no source; dhcpc-2 is IPInterface 3. Its
        # server is on lan-10, not lan-1.
        lines, sent = self.calls(p, "@locate 2 1 0 0\ntext dev_LH_IPInterface_IPAddress set 192.168.2.1\n"
                                    "text dev_LH_IPInterface_IPAddress get\ntext dev_LH_IPInterface_IPAddress noti\n"
                                    "inst get_ipinterface_instance\ntext dev_LANHost_MinAddress get\n"
                                    "text dev_LANHost_MinAddress noti\n", code=1)
        for want in ("dev_LH_IPInterface_IPAddress = -1",
                     'dev_LH_IPInterface_IPAddress = 0 value = "10.0.0.5"', "dev_LH_IPInterface_IPAddress = 0",
                     "get_ipinterface_instance = 0 list = 3", "dev_LANHost_MinAddress = 0"):
            self.assertIn(want, lines)
        self.assertNotIn("source", "\n".join(lines))
        self.assertEqual([x for x in sent if x[0] == "set"], [])
        self.assertIn(("query", "dhcpc-2:localip", ""), sent)
        # No server on the LAN: empty reads, a write that sends nothing.
        lines, sent = self.calls(p, "@locate 3 1 0 0\ntext dev_LANHost_MinAddress get\n"
                                    "int dev_LANHost_DHCPServerEnable get\ntext dev_LANHost_MinAddress set 1.1.1.1\n"
                                    "text dev_LANHost_MinAddress noti\n")
        self.assertIn('dev_LANHost_MinAddress = 0 value = ""', lines)
        self.assertIn("dev_LANHost_DHCPServerEnable = 0 value = 0 unsigned = 0", lines)
        self.assertEqual([x for x in sent if x[0] == "set"], [])
        # A bad address or mask is refused before anything is written (it is
        # compared with the value as it reads first): orch would store it
        # unchecked and apply it at the session's end.
        lines, sent = self.calls(p, "@locate 1 1 0 0\ntext dev_LH_IPInterface_IPAddress set 192.168.2.300\n"
                                    "text dev_LH_IPInterface_SubnetMask set 255.0.255.0\n"
                                    "text dev_LH_IPInterface_IPAddress set 1.2.3.4;reboot\n", code=1)
        self.assertEqual([l for l in lines if l.startswith("dev_")],
                         ["dev_LH_IPInterface_IPAddress = -2", "dev_LH_IPInterface_SubnetMask = -2",
                          "dev_LH_IPInterface_IPAddress = -2"])
        self.assertEqual([x for x in sent if x[0] in ("set", "command")], [])
        # The check of a kept pool value that dhcps-0 does not answer: the
        # device failed, the value is not judged a bad one.
        lines, _ = self.calls(p, "@locate 1 1 0 0\n@probe on\ntext dev_LANHost_MinAddress set 192.168.1.20\n"
                                 "int dev_LANHost_MinAddress done 1\n@probe off\n", code=1)
        self.assertIn("dev_LANHost_MinAddress = -1 value = 1 unsigned = 1", lines)

    def test_hosts(self):
        leases = [("aa:bb:cc:00:00:01", "192.168.1.10", "pc0", "1", "2:30:15", ()),
                  ("aa:bb:cc:00:00:02", "1.2.3.4;touch x", "pc1", "0", "45", ())]
        p = self.peer([LAN0, inst_rule("dhcps", ["dhcps-0"]), items_rule("dhcps-0:settings", [("iface", "lan-0")]),
                       items_rule("dhcps-0:leases", lease_items(leases)),
                       items_rule("dhcps-0:clients", [("mac0", "aa:bb:cc:00:00:09"), ("ip0", "192.168.1.50"),
                                                      ("hostname0", "printer")]),
                       inst_rule("wireless_ap", ["wireless_ap-0", "wireless_ap-1"]),
                       {"key": "wireless_ap-0:sta_list", "items": station_items("wireless_ap-0", ["02:00:00:00:00:07"])},
                       {"key": "wireless_ap-1:sta_list", "items": station_items("wireless_ap-1", ["AA:BB:CC:00:00:01"])}])
        params = ("dev_LAN_Hosts_Host_IPAddress", "dev_LAN_Hosts_Host_MACAddress", "dev_LAN_Hosts_Host_HostName",
                  "dev_LAN_Hosts_Host_AddrSource", "dev_LAN_Hosts_Host_IfType")
        script = "@locate 1 0 0 0\nint dev_LAN_Hosts_Hostnum get\ninst get_lanhosts_instance\n"
        for k in (1, 2, 3):
            script += "@locate 1 %d 0 0\n" % k + "".join("text %s get\n" % n for n in params)
            script += "int dev_LAN_Hosts_Host_LeaseTime get\n"
        lines, _ = self.calls(p, script)
        rows = {1: ("192.168.1.50", "aa:bb:cc:00:00:09", "printer", "Static", "Ethernet", 0),
                2: ("192.168.1.10", "aa:bb:cc:00:00:01", "pc0", "DHCP", "802.11", 95415),
                3: ("1.2.3.4;touch x", "aa:bb:cc:00:00:02", "pc1", "DHCP", "Ethernet", 3600)}
        want = ["dev_LAN_Hosts_Hostnum = 0 value = 3 unsigned = 3", "get_lanhosts_instance = 0 list = 1 2 3"]
        for k in (1, 2, 3):
            want += ['%s = 0 value = "%s"' % (n, v) for n, v in zip(params, rows[k][:5])]
            want.append("dev_LAN_Hosts_Host_LeaseTime = 0 value = %d unsigned = %d" % (rows[k][5], rows[k][5]))
        self.assertEqual([l for l in lines if l.startswith(("dev_", "get_"))], want)
        # One GetParameterValues finds the LAN's server and reads the lease
        # list and the static clients once for all its rows; the next one
        # does it all again.
        lines, sent = self.calls(p, ("@request on\n" + script + "@request off\n") * 2)
        self.assertEqual([l for l in lines if l.startswith(("dev_", "get_"))], want * 2)
        once = [("devmgr-0:inst_list", "dhcps"), ("dhcps-0:settings", ""), ("dhcps-0:leases", ""),
                ("dhcps-0:clients", "")]
        self.assertEqual([(k, v) for _, k, v in sent if (k, v) in once], once * 2)
        # Active of an address that is no dotted quad: 0, and no program runs.
        trace = os.path.join(p.root, "strace.out")
        env = dict(os.environ, GW_ROOT=p.root)
        out = subprocess.run(["strace", "-f", "-e", "trace=execve", "-o", trace, DEVCALL],
                             input="@locate 1 3 0 0\nint dev_LAN_Hosts_Host_Active get\n", capture_output=True,
                             text=True, env=env, timeout=60 * SCALE)
        self.assertIn("dev_LAN_Hosts_Host_Active = 0 value = 0 unsigned = 0", out.stdout)
        with open(trace) as f:
            execs = [l for l in f if "execve(" in l]
        self.assertEqual(len(execs), 1, execs)  # devcall itself
        # Every Hosts parameter is read-only; the object refuses.
        lines, sent = self.calls(p, "@locate 1 2 0 0\n" + "".join("text %s set x\n" % n for n in params) +
                                 "int dev_LAN_Hosts_Host_LeaseTime set 1\nint dev_LAN_Hosts_Host_Active set 1\n"
                                 "int dev_LAN_Hosts_Hostnum set 1\nobj dev_obj_lanhostsdev add\n", code=1)
        self.assertEqual(len([l for l in lines if " = -1" in l]), 9, lines)
        self.assertEqual([x for x in sent if x[0] == "set"], [])

    def test_hosts_read_in_parts(self):
        # orch numbers each part's leases by their place at the time: a
        # lease that went between the parts makes the second part start at
        # 0 again. The host numbers run on over the parts all the same.
        key = "aa:bb:cc:00:00:02,192.168.1.11"
        first = lease_items([("aa:bb:cc:00:00:01", "192.168.1.10", "a", "0", "1:0:0", ())]) + [("leases.next", key)]
        second = lease_items([("aa:bb:cc:00:00:02", "192.168.1.11", "b", "0", "1:0:0", ()),
                              ("aa:bb:cc:00:00:03", "192.168.1.12", "c", "0", "1:0:0", ())])
        server = [LAN0, inst_rule("dhcps", ["dhcps-0"]), items_rule("dhcps-0:settings", [("iface", "lan-0")]),
                  items_rule("dhcps-0:clients", [])]
        script = ("@locate 1 0 0 0\nint dev_LAN_Hosts_Hostnum get\ninst get_lanhosts_instance\n" +
                  "".join("@locate 1 %d 0 0\ntext dev_LAN_Hosts_Host_MACAddress get\n" % k for k in (1, 2, 3)))
        p = self.peer(server + [items_rule("dhcps-0:leases", second, value=key),
                                items_rule("dhcps-0:leases", first, value="\0")])
        lines, _ = self.calls(p, script)
        self.assertEqual([l for l in lines if l.startswith(("dev_", "get_"))],
                         ["dev_LAN_Hosts_Hostnum = 0 value = 3 unsigned = 3", "get_lanhosts_instance = 0 list = 1 2 3"] +
                         ['dev_LAN_Hosts_Host_MACAddress = 0 value = "aa:bb:cc:00:00:0%d"' % k for k in (1, 2, 3)])
        # A part that names no later start than its own leaves the rest
        # unread: the list is no list, never the first part as the whole.
        stuck = second + [("leases.next", key)]
        p = self.peer(server + [items_rule("dhcps-0:leases", stuck, value=key),
                                items_rule("dhcps-0:leases", first, value="\0")])
        lines, _ = self.calls(p, script, code=1)
        self.assertEqual([l for l in lines if l.startswith(("dev_", "get_"))][:2],
                         ["dev_LAN_Hosts_Hostnum = -1 value = 0 unsigned = 0", "get_lanhosts_instance = -1 list ="])
        self.assertIn('@@@ dhcps-0: the lease list\'s part after "%s" names no later start ("%s"); '
                      'the list is not read whole' % (key, key), "\n".join(lines))

    def test_hosts_without_server(self):
        # In a GetParameterValues the first server search fails and is
        # asked again by the next value; the next finds none, which serves
        # the rest of the request.
        p = self.peer([LAN0, {"key": "devmgr-0:inst_list", "value": "dhcps", "status": 1, "times": 1},
                       inst_rule("dhcps", ["dhcps-0"]), items_rule("dhcps-0:settings", [("iface", "lan-1")])])
        script = ("@locate 1 1 0 0\nint dev_LAN_Hosts_Hostnum get\ninst get_lanhosts_instance\n"
                  "text dev_LAN_Hosts_Host_IPAddress get\ntext dev_LAN_Hosts_Host_IPAddress set x\n"
                  "int dev_LAN_Hosts_Host_LeaseTime get\ntext dev_LAN_Hosts_Host_MACAddress get\n")
        want = ["dev_LAN_Hosts_Hostnum = 0 value = 0 unsigned = 0", "get_lanhosts_instance = 0 list =",
                'dev_LAN_Hosts_Host_IPAddress = 0 value = ""', "dev_LAN_Hosts_Host_IPAddress = 0",
                "dev_LAN_Hosts_Host_LeaseTime = 0 value = 0 unsigned = 0",
                'dev_LAN_Hosts_Host_MACAddress = -1 value = ""']
        lines, sent = self.calls(p, "@request on\n" + script + "@request off\n", code=1)
        self.assertEqual([l for l in lines if l.startswith(("dev_", "get_"))], want)
        self.assertEqual([k for _, k, _ in sent], ["devmgr-0:inst_list"] * 2 + ["dhcps-0:settings"])
        lines, _ = self.calls(p, script, code=1)
        self.assertEqual([l for l in lines if l.startswith(("dev_", "get_"))], want)

    def test_lists_orch_did_not_answer(self):
        # The tables the device fills are read afresh at each request, and
        # an instance gone from its list loses its stored attributes: a
        # list orch did not answer fails (the table is kept as it was)
        # rather than reading as empty. A list that is empty reads 0.
        server = [inst_rule("dhcps", ["dhcps-0"]), items_rule("dhcps-0:settings", [("iface", "lan-0")])]
        cases = [("@locate 1 0 0 0\ninst get_lanhosts_instance\n",
                  [{"key": "devmgr-0:inst_list", "value": "dhcps", "status": 1}]),
                 ("inst get_manageables_instance\n", [{"key": "devmgr-0:inst_list", "value": "dhcps", "status": 1}]),
                 ("inst get_manageables_instance\n", server + [{"key": "dhcps-0:leases", "status": 1}]),
                 ("@locate 1 0 0 0\ninst get_wanconndev_instance\n",
                  [{"key": "devmgr-0:inst_list", "value": "wan", "status": 1}]),
                 ("@locate 1 0 0 0\ninst get_wanconndev_instance\n",
                  [inst_rule("wan", ["wan-0"]), {"key": "wan-0:l2type", "status": 1}]),
                 ("inst get_queue_instance\n", [{"key": "qos-0:cos", "status": 1}]),
                 ("inst get_classification_instance\n", [{"key": "qos-0:rules", "status": 1}]),
                 ("inst get_LANEthIntances\n", [{"key": "devmgr-0:inst_list", "value": "eth", "status": 1}])]
        for script, rules in cases:
            func = script.split()[-1]
            lines, _ = self.calls(self.peer(rules), script, code=1)
            self.assertIn("%s = -1 list =" % func, lines, (script, rules))
        empty = [("inst get_queue_instance\n", [{"key": "qos-0:cos", "items": []}]),
                 ("inst get_classification_instance\n", [{"key": "qos-0:rules", "items": []}]),
                 ("inst get_LANEthIntances\n", [inst_rule("eth", [])]),
                 ("inst get_manageables_instance\n", server + [{"key": "dhcps-0:leases", "items": []}])]
        for script, rules in empty:
            func = script.split()[-1]
            lines, _ = self.calls(self.peer(rules), script)
            self.assertIn("%s = 0 list =" % func, lines, (script, rules))

    def test_ethernet_and_counts(self):
        p = self.peer([LAN0, items_rule("lan-1:settings", [("settings.bridge", "eth-0")]),
                       items_rule("bridge_vlan-0:ifaces", [("iface%d" % i, m) for i, m in enumerate(
                           ["eth-0", "eth-1", "wireless_ap-0", "wireless_ap-1", "port-2"])]),
                       inst_rule("wireless_ap", ["wireless_ap-0", "wireless_ap-1", "wireless_ap-2"]),
                       inst_rule("eth", ["eth-0", "eth-1", "eth-2", "eth-3"]),
                       items_rule("eth-0:linkstate", [("linkstate", "2")]),
                       items_rule("eth-0:adminstate", [("adminstate", "2")]),
                       items_rule("eth-1:linkstate", [("linkstate", "0")]),
                       items_rule("eth-1:adminstate", [("adminstate", "1")]),
                       items_rule("eth-1:mac_addr", [("mac_addr", "02-10-18-AA-BB-0C")]),
                       items_rule("eth-1:name", [("name", "eth1")])])
        lines, sent = self.calls(p, "@locate 1 1 0 0\nint dev_LANDevice_Ethnum get\nint dev_LANDevice_Ethnum noti\n"
                                    "int dev_LANDevice_WLANnum get\nint dev_LANDevice_USBnum get\n"
                                    "inst get_LANEthInterfaceConfig\ninst get_LANEthIntances\n"
                                    "int dev_EthIfCfg_Enable get\ntext dev_LANEthIfCfg_Status get\n"
                                    "@locate 1 2 0 0\ntext dev_LANEthIfCfg_Status get\nint dev_EthIfCfg_Enable get\n"
                                    "text dev_EthIfCfg_MACAddr get\ntext dev_EthIfCfg_Name get\n"
                                    "int dev_EthIfCfg_MACAddrCtrlEnabled get\n"
                                    "@locate 2 1 0 0\nint dev_LANDevice_Ethnum get\nint dev_LANDevice_Ethnum noti\n"
                                    "int dev_LANDevice_WLANnum get\ninst get_LANEthInterfaceConfig\n"
                                    "obj dev_obj_landev add\nobj no_obj_op_allowed del 1\n", code=1)
        members = ["eth-0", "eth-1", "port-2"]
        pairs = ["source bridge_vlan-0 EVT_BRIDGE_IFACE_%s#%s" % (e, m) for m in members for e in ("ADDED", "DELETED")]
        self.assertEqual([l for l in lines if l.startswith("source")], pairs)
        for want in ("dev_LANDevice_Ethnum = 0 value = 3 unsigned = 3", "dev_LANDevice_WLANnum = 0 value = 2 unsigned = 2",
                     "dev_LANDevice_USBnum = 0 value = 0 unsigned = 0", "get_LANEthInterfaceConfig = 0 list = 1 2 3",
                     "get_LANEthIntances = 0 list = 1 2 3 4", 'dev_LANEthIfCfg_Status = -1 value = ""',
                     'dev_LANEthIfCfg_Status = 0 value = "NoLink"', "dev_EthIfCfg_Enable = 0 value = 1 unsigned = 1",
                     'dev_EthIfCfg_MACAddr = 0 value = "02:10:18:AA:BB:0C"', 'dev_EthIfCfg_Name = 0 value = "eth1"',
                     "dev_EthIfCfg_MACAddrCtrlEnabled = 0 value = 0 unsigned = 0",
                     "dev_LANDevice_Ethnum = 0 value = 1 unsigned = 1", "dev_LANDevice_WLANnum = 0 value = 3 unsigned = 3",
                     "get_LANEthInterfaceConfig = -1 list =", "dev_obj_landev = -1 number = 0",
                     "no_obj_op_allowed = -1 number = 1"):
            self.assertIn(want, lines)
        self.assertTrue(any(l.startswith("dev_EthIfCfg_Enable = -1 ") for l in lines), lines)
        # Enable is the admin state (a port up without a cable reads 1),
        # Status the link.
        self.assertEqual([x for x in sent if x[1].endswith("state")],
                         [("query", "eth-0:adminstate", ""), ("query", "eth-0:linkstate", ""),
                          ("query", "eth-1:linkstate", ""), ("query", "eth-1:adminstate", "")])
        # Enable: kept by port and sent last (done 1) as a command, nothing
        # queued for the session's end; nothing under the check, nor for a
        # request that failed elsewhere (done 0).
        en = "int dev_EthIfCfg_Enable "
        lines, sent = self.calls(p, "@probe on\n@locate 1 2 0 0\n" + en + "set 0\n" + en + "done 1\n" + en +
                                 "done 0\n@probe off\n" + en + "set 0\n" + en + "done 0\n" + en + "done 1\n" +
                                 "@locate 1 1 0 0\n" + en + "set 1\n@locate 1 2 0 0\n" + en + "set 0\n" + en +
                                 "done 1\n@locate 1 1 0 0\n" + en + "done 1\nrole dev_apply_cmd\n")
        self.assertEqual([l.split(" value")[0] for l in lines if l.startswith("dev_EthIfCfg_Enable = ")],
                         (["dev_EthIfCfg_Enable = 5"] + ["dev_EthIfCfg_Enable = 0"] * 2) * 2 +
                         ["dev_EthIfCfg_Enable = 5"] * 2 + ["dev_EthIfCfg_Enable = 0"] * 2)
        # (Each set reads the admin state first.)
        self.assertEqual([x for x in sent if x[0] == "command"],
                         [("command", "eth-1:down", ""), ("command", "eth-0:up", "")])
        # The state as it reads (eth-1 up) is not kept: no command.
        lines, sent = self.calls(p, "@locate 1 2 0 0\n" + en + "set 1\n" + en + "done 1\nrole dev_apply_cmd\n")
        self.assertEqual([l.split(" value")[0] for l in lines if l.startswith("dev_EthIfCfg_Enable = ")],
                         ["dev_EthIfCfg_Enable = 0"] * 2)
        self.assertEqual(sent, [("query", "eth-1:adminstate", "")])

    def test_bridges(self):
        ports = []
        for n, (iface, pvid) in enumerate((("eth-10", "9"), ("eth-1", "3"), ("eth-2", "7"))):
            ports += [("port%d.iface" % n, iface), ("port%d.name" % n, "P" + iface), ("port%d.pvid" % n, pvid),
                      ("port%d.tagging" % n, "1")]
        p = self.peer([items_rule("bridge_vlan-0:ifaces", [("iface0", "eth-1"), ("iface1", "eth-2"),
                                                           ("iface2", "wireless_wds-0")]),
                       items_rule("bridge_vlan-1:ifaces", [("iface0", "eth-1"), ("iface1", "wireless_wds-0"),
                                                           ("iface2", "eth-2")]),
                       items_rule("bridge_vlan-0:settings", [("vlanid", "1"), ("name", "lan"), ("active", "1")]),
                       items_rule("port_vlan-0:ports", ports), {"key": "port_vlan-0:port_pvid", "items": []},
                       inst_rule("bridge_vlan", ["bridge_vlan-0", "bridge_vlan-2"]),
                       created("bridge_vlan", "bridge_vlan-3"),
                       {"key": "devmgr-0:stop_inst", "value": "bridge_vlan-2", "status": 3},
                       items_rule("bridge_vlan-0:iface_index", [("iface_index", "3")])])
        lines, sent = self.calls(p, "@locate 1 0 0 0\nint dev_L2Bridge_PortNumOfEntries get\n"
                                    "inst get_layer2BridgePort_instance\n@locate 2 0 0 0\n"
                                    "int dev_L2Bridge_PortNumOfEntries get\ninst get_layer2BridgePort_instance\n"
                                    "@locate 3 0 0 0\nint dev_Layer2Bridge_BridgeKey get\n"
                                    "@locate 1 2 0 0\nint dev_Layer2Bridge_PVID get\ntext dev_Layer2Bridge_PortName get\n"
                                    "int dev_Layer2Bridge_PortTagging get\ntext dev_Layer2Bridge_PortAssign get\n"
                                    "@locate 1 1 0 0\nint dev_Layer2Bridge_PVID get\n"
                                    "int dev_Layer2Bridge_BridgeEnable get\ntext dev_Layer2Bridge_BridgeName get\n"
                                    "int dev_Layer2Bridge_VLANID get\ntext dev_Layer2Bridge_BridgeStatus get\n"
                                    "int dev_L2Bridge_BridgeNumOfEntries get\ninst get_layer2Bridge_instance\n")
        for want in ("dev_L2Bridge_PortNumOfEntries = 0 value = 2 unsigned = 2", "get_layer2BridgePort_instance = 0 list = 1 2",
                     "get_layer2BridgePort_instance = 0 list = 1 3", "dev_Layer2Bridge_BridgeKey = 0 value = 3 unsigned = 3",
                     "dev_Layer2Bridge_PVID = 0 value = 7 unsigned = 7", 'dev_Layer2Bridge_PortName = 0 value = "Peth-2"',
                     "dev_Layer2Bridge_PortTagging = 0 value = 1 unsigned = 1",
                     'dev_Layer2Bridge_PortAssign = 0 value = "eth-2"', "dev_Layer2Bridge_PVID = 0 value = 3 unsigned = 3",
                     "dev_Layer2Bridge_BridgeEnable = 0 value = 1 unsigned = 1",
                     'dev_Layer2Bridge_BridgeName = 0 value = "lan"', "dev_Layer2Bridge_VLANID = 0 value = 1 unsigned = 1",
                     'dev_Layer2Bridge_BridgeStatus = 0 value = "Enabled"',
                     "dev_L2Bridge_BridgeNumOfEntries = 0 value = 2 unsigned = 2",
                     "get_layer2Bridge_instance = 0 list = 1 3"):
            self.assertIn(want, lines)
        # Writes: port fields through port_vlan-0 (the bridge's
        # apply is queued though the set answers no item), the member through
        # alterIface, the bridge's own settings.
        lines, sent = self.calls(p, "@locate 1 2 0 0\nint dev_Layer2Bridge_PVID set 5\n"
                                    "text dev_Layer2Bridge_PortName set uplink\n"
                                    "text dev_Layer2Bridge_PortAssign set eth-3\n"
                                    "int dev_Layer2Bridge_BridgeEnable set 0\n@end_session\n")
        self.assertEqual([x for x in sent if x[0] in ("set", "command")],
                         [("set", "port_vlan-0:port_pvid", "eth-2/5"), ("set", "port_vlan-0:port_name", "eth-2/uplink"),
                          ("set", "bridge_vlan-0:alterIface", "1/eth-3"), ("set", "bridge_vlan-0:active", "0"),
                          ("command", "cfgmgr-0:save", ""), ("command", "bridge_vlan-0:apply", "")])
        # Every value as it reads (fields the port's entry lacks read 0) is
        # taken and writes nothing: port_vlan-0 would add an entry.
        lines, sent = self.calls(p, "@locate 1 2 0 0\nint dev_Layer2Bridge_PVID set 7\n"
                                    "text dev_Layer2Bridge_PortName set Peth-2\nint dev_Layer2Bridge_PortTagging set 1\n"
                                    "int dev_Layer2Bridge_PortPriority set 0\nint dev_L2Bridge_PortFilterUnTaged set 0\n"
                                    "int dev_L2Bridge_PortFilterUnReg set 0\ntext dev_Layer2Bridge_PortAssign set eth-2\n"
                                    "int dev_Layer2Bridge_BridgeEnable set 1\ntext dev_Layer2Bridge_BridgeName set lan\n"
                                    "int dev_Layer2Bridge_VLANID set 1\nrole dev_apply_cmd\n")
        self.assertEqual([x for x in sent if x[0] in ("set", "command")], [])
        self.assertEqual(len([l for l in lines if re.match(r"dev_L(ayer)?2Bridge_\w+ = 0", l)]), 10, lines)
        # Bridge objects: the instance life cycle; a bridge not
        # running (stop answers 3) is deleted all the same.
        lines, sent = self.calls(p, "obj dev_obj_layer2Bridge add\n@locate 3 0 0 0\nobj dev_obj_layer2Bridge del 3\n")
        self.assertEqual([l for l in lines if l.startswith("dev_")],
                         ["dev_obj_layer2Bridge = 0 number = 4", "dev_obj_layer2Bridge = 0 number = 3"])
        self.assertEqual(sent, [("command", "devmgr-0:create_inst", "bridge_vlan"),
                                ("command", "cfgmgr-0:commit", "bridge_vlan-3"), ("command", "cfgmgr-0:save", ""),
                                ("command", "cfgmgr-0:end_transaction", "bridge_vlan-3"),
                                ("command", "devmgr-0:start_inst", "bridge_vlan-3"),
                                ("command", "devmgr-0:stop_inst", "bridge_vlan-2"),
                                ("command", "devmgr-0:delete_inst", "bridge_vlan-2")])
        # Port objects.
        lines, sent = self.calls(p, "@locate 1 0 0 0\nobj dev_obj_layer2Bridge_port add\n"
                                    "@locate 1 2 0 0\nobj dev_obj_layer2Bridge_port del 2\nrole dev_apply_cmd\n")
        self.assertEqual([l for l in lines if l.startswith("dev_")],
                         ["dev_obj_layer2Bridge_port = 0 number = 4", "dev_obj_layer2Bridge_port = 0 number = 2",
                          "dev_apply_cmd = 0"])
        self.assertEqual(sent, [("set", "bridge_vlan-0:addIface", "tr069"), ("get", "bridge_vlan-0:iface_index", "tr069"),
                                ("set", "bridge_vlan-0:delIfaceIndex", "1"), ("command", "bridge_vlan-0:apply", "")])

    def test_manageable_devices(self):
        leases = [("aa:bb:cc:00:00:01", "192.168.1.10", "a", "0", "1:0:0", ("00D09E", "SN0", "IGD")),
                  ("aa:bb:cc:00:00:02", "192.168.1.11", "b", "0", "1:0:0", ()),
                  ("aa:bb:cc:00:00:03", "192.168.1.12", "c", "0", "1:0:0", ("0A1B2C", "SN2", "STB")),
                  ("aa:bb:cc:00:00:04", "192.168.1.13", "d", "0", "1:0:0", ("X", "SN3", "STB"))]
        p = self.peer([inst_rule("dhcps", ["dhcps-1", "dhcps-0"]), items_rule("dhcps-1:settings", [("iface", "wan-0")]),
                       items_rule("dhcps-0:settings", [("iface", "lan-0")]), {"key": "dhcps-1:leases", "items": []},
                       items_rule("dhcps-0:leases", lease_items(leases)),
                       items_rule("dhcps-0:clients", [("mac0", "aa:bb:cc:00:00:09"), ("ip0", "192.168.1.50")])])
        lines, sent = self.calls(p, "inst get_manageables_instance\n@locate 5 0 0 0\ntext dev_manageables_oui get\n"
                                    "text dev_manageables_serial get\ntext dev_manageables_class get\n"
                                    "text dev_manageables_host get\n@locate 1 0 0 0\ntext dev_manageables_host get\n"
                                    "@locate 3 0 0 0\ntext dev_manageables_oui get\ntext dev_manageables_oui set x\n"
                                    "obj dev_obj_manageables add\n", code=1)
        self.assertEqual([l for l in lines if l.startswith(("get_", "dev_"))],
                         ["get_manageables_instance = 0 list = 1 5", 'dev_manageables_oui = 0 value = "0A1B2C"',
                          'dev_manageables_serial = 0 value = "SN2"', 'dev_manageables_class = 0 value = "STB"',
                          # The static client comes first in the Hosts table.
                          'dev_manageables_host = 0 value = "InternetGatewayDevice.LANDevice.1.Hosts.Host.4"',
                          'dev_manageables_host = 0 value = "InternetGatewayDevice.LANDevice.1.Hosts.Host.2"',
                          'dev_manageables_oui = -1 value = ""', "dev_manageables_oui = -1",
                          "dev_obj_manageables = -1 number = 0"])


def put_file(root, rel, data, mode=None):
    path = os.path.join(root, rel.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)
    return path


def answer(key, value, times=None, match=None):
    """A rule answering the item KEY (module:key) with one entry."""
    module = key.split(":")[0]
    rule = {"key": key, "items": [[module + ":" + (match or key.split(":")[1]), value]]}
    if times is not None:
        rule["times"] = times
    return rule


def agent_root(p, lines="2001-01-01T00:00:00\nk0\n10\ncmd\n0\n"):
    """/etc/tr069/agent.conf as mkroot makes it: a link into /var/asd."""
    put_file(p.root, "/var/asd/agent.conf", lines)
    os.makedirs(os.path.join(p.root, "etc/tr069"), exist_ok=True)
    os.symlink("../../var/asd/agent.conf", os.path.join(p.root, "etc/tr069/agent.conf"))


SERVERINFO = "http://acs.old/\nuser\npw\n1\n3600\ncruser\ncrpw\n1050\n"


class DeviceInfo(PeerCase):

    def test_product_class(self):
        long_class = "P" * 100
        p = self.peer([answer("sysmgr-0:getenv", "BOOTPC", times=1, match="PRODUCT_CLASS"),
                       answer("sysmgr-0:getenv", "", times=1, match="PRODUCT_CLASS"),
                       answer("sysmgr-0:getenv", long_class, match="PRODUCT_CLASS")])
        cases = [("Q123\n", "Q123"), ("Q123", "Q12"), ("", "BOOTPC"), (None, "Qor8163")]
        for data, want in cases:
            path = os.path.join(p.root, "var/product_class")
            if data is None:
                os.unlink(path)
            else:
                put_file(p.root, "/var/product_class", data)
            out = p.run("text dev_ProductClass get\n")
            self.assertIn('dev_ProductClass = 0 value = "%s"\n' % want, out, data)
        out = p.run("role dev_ProductClass id 65\ntext dev_ProductClass set x\n", code=1)
        self.assertIn('dev_ProductClass = 0 value = "%s"\n' % long_class[:64], out)
        self.assertIn("ProductClass is unwritable.\ndev_ProductClass = -1\n", out)
        queries = [m["items"] for m in p.datagrams()]
        self.assertEqual(queries, [[["query", "sysmgr-0:getenv", "PRODUCT_CLASS"]]] * 3)

    def test_fixed_uptime_and_log(self):
        uptime = [["sysmgr-0:uptime.days", "01"], ["sysmgr-0:uptime.hours", "02"],
                  ["sysmgr-0:uptime.minutes", "03"], ["sysmgr-0:uptime.seconds", "04"], ["sysmgr-0:other", "9"]]
        p = self.peer([{"key": "sysmgr-0:uptime", "items": uptime},
                       {"key": "logger-0:getlog", "times": 1, "items": [["logger-0:l0", "a"], ["logger-0:l1", "b"],
                                                                       ["logger-0:l2", "c"], ["logger-0:l3", ""],
                                                                       ["logger-0:l4", "d"]]},
                       {"key": "logger-0:getlog", "items": [["logger-0:l0", "x" * 300], ["logger-0:l1", "y"]]},
                       {"key": "devmgr-0:inst_list", "value": "lan", "items": [["devmgr-0:lan.inst0", "lan-0"]]}])
        out = p.run("int dev_UpTime get\ntext dev_DeviceLog get\ntext dev_DeviceLog get\n"
                    "@gigd on\ntext dev_DeviceLog get\n@gigd off\n"
                    "text dev_ManufacturerOUI get\ntext dev_Manufacturer get\ntext dev_DeviceSummary get\n"
                    "text dev_Description get\ntext dev_DeviceStatus get\ntext dev_Version get\n"
                    "int dev_wandev_num get\nint dev_landev_num get\nint dev_UpTime set 5\n"
                    "text dev_ManufacturerOUI noti\n", code=1)
        lines = out.splitlines()
        for want in ["dev_UpTime = 0 value = 93784 unsigned = 93784", 'dev_DeviceLog = 0 value = "a,b,c"',
                     'dev_DeviceLog = 0 value = "%s,y"' % ("x" * 255), 'dev_DeviceLog = 0 value = ""',
                     'dev_ManufacturerOUI = 0 value = "02C0DE"', 'dev_Manufacturer = 0 value = "Quelmar"',
                     'dev_DeviceSummary = 0 value = "InternetGatewayDevice:1.0[](Baseline:1)"',
                     'dev_Description = 0 value = "HomeGateway"', 'dev_DeviceStatus = 0 value = "Up"',
                     'dev_Version = 0 value = ""', "dev_wandev_num = 0 value = 1 unsigned = 1",
                     "dev_landev_num = 0 value = 1 unsigned = 1", "The UpTime of Device is unwritable.",
                     "dev_UpTime = -1 value = 5 unsigned = 5", "dev_ManufacturerOUI = 0"]:
            self.assertIn(want, lines)
        # The whole-tree read asked orch nothing for the log.
        keys = [m["items"][0][1] for m in p.datagrams()]
        self.assertEqual(keys, ["sysmgr-0:uptime", "logger-0:getlog", "logger-0:getlog", "devmgr-0:inst_list"])
        self.assertEqual(p.datagrams()[1]["items"], [["query", "logger-0:getlog", "100"]])

    def test_gateway_identity(self):
        p = self.peer()
        script = "text devGwiProuctClass get\ntext devGwiSerialNum get\ntext devGwiManufOUI get\n"
        out = p.run(script)
        self.assertEqual(out.count('= 0 value = ""'), 3, out)
        record = b"CLS\r".ljust(40, b"\0") + b"S" * 40 + b"OUI".ljust(40, b"\0")
        put_file(p.root, "/var/tmp/opt125.bin", record)
        out = p.run(script + "text devGwiSerialNum set x\n", code=1)
        for want in ['devGwiProuctClass = 0 value = "CLS"', 'devGwiSerialNum = 0 value = "%s"' % ("S" * 40),
                     'devGwiManufOUI = 0 value = "OUI"', "devGwiSerialNum = -1"]:
            self.assertIn(want, out.splitlines())
        put_file(p.root, "/var/tmp/opt125.bin", record[:50])
        out = p.run(script)
        self.assertIn('devGwiProuctClass = 0 value = "CLS"\ndevGwiSerialNum = 0 value = "%s"\n'
                      'devGwiManufOUI = 0 value = ""\n' % ("S" * 10), out)
        self.assertEqual(p.datagrams(), [])


class EngineRoles(PeerCase):

    def test_boot_events(self):
        events = ["0 BOOTSTRAP", "4 VALUE CHANGE", "1 BOOT"]
        p = self.peer([answer("tr069-0:EVENT", e, times=1) for e in events] + [{"key": "tr069-0:EVENT", "items": []}])
        out = p.run("role dev_first_install\n" * 4, code=1)
        # Traces end in no line feed: the results are found by pattern.
        self.assertEqual(re.findall(r"dev_first_install = (-?\d+)", out), ["0", "4", "1", "-1"])
        self.assertIn("@@@ tr069 event value : 4 VALUE CHANGE", out)
        self.assertIn("FAILED TO GET event from tr069 manager", out)
        self.assertEqual(p.datagrams()[0]["items"], wrapped("get", "tr069-0", "tr069-0:EVENT"))
        p = self.peer()
        out = p.run("role dev_clr_boot\nrole dev_clr_bootstrap\n")
        self.assertEqual([m["items"] for m in p.datagrams()],
                         [wrapped("set", "tr069-0", "tr069-0:EVENT", "4 VALUE CHANGE"),
                          wrapped("set", "tr069-0", "tr069-0:EVENT", "1 BOOT")])
        p = self.peer([{"key": "tr069-0:EVENT", "status": 2}])
        out = p.run("role dev_clr_boot\nrole dev_clr_bootstrap\n", code=1)
        self.assertIn("FAILED TO SET 4 VALUE CHANGE event", out)
        self.assertIn("FAILED TO SET 0 BOOTSTRAP  event", out)

    def test_commands_and_backup(self):
        p = self.peer([answer("cfgmgr-0:backup_extracted_file", "1", times=1),
                       {"key": "cfgmgr-0:backup_extracted_file", "times": 1, "items": []},
                       {"key": "cfgmgr-0:backup_extracted_file", "times": 1, "status": 1},
                       answer("cfgmgr-0:backup_extracted_file", "0"),
                       {"key": "cfgmgr-0:restore_extracted_config", "status": 1, "times": 1,
                        "items": [["cfgmgr-0:restore_extracted_config", "-1"]]},
                       answer("cfgmgr-0:restore_extracted_config", "0")])
        out = p.run("role backup_config_file\n" * 4 + "role write_config_file data abc\n" * 2 +
                    "role reboot_dev\nrole factory_reset\nrole diagnostic\nrole get_flash_free_size\n", code=1)
        lines = out.splitlines()
        self.assertEqual(re.findall(r"backup_config_file = (-?\d+)", out), ["-1", "-1", "-1", "0"])
        for want in ("fails 2 !!! ", "fails !!! ", "fails 3 !!! "):
            self.assertIn("@@@ Call config backup " + want, out)
        self.assertIn("Incorrect config file- could not restore", out)
        self.assertEqual(re.findall(r"write_config_file = (-?\d+)", out), ["-1", "0"])
        self.assertIn("get_flash_free_size = 65536", out)
        self.assertIn("Call diagnostic success!", out)
        d = [m["items"] for m in p.datagrams()]
        self.assertEqual(d[4:], [[["command", "cfgmgr-0:restore_extracted_config", "/etc/tr069/download/config.bin"]]] * 2
                         + [[["command", "tr069-0:reboot", "\0"]], [["command", "tr069-0:freset", "\0"]]])

    def test_files(self):
        p = self.peer()
        os.makedirs(os.path.join(p.root, "etc/tr069/download"))
        log = bytes((ord("a") + i % 26) for i in range(20244))
        src = put_file(p.root, "/etc/tr069/upload/upsyslog.txt", log)
        got = os.path.join(p.root, "uplog.out")
        web = put_file(p.root, "/tmp/web.in", os.urandom(1 << 20))
        out = p.run("role dev_getsyslog log %s\nrole write_web file %s\nrole flash_image data img\n"
                    "role dev_getconfigfile log\n" % (got, web), code=1)
        self.assertIn("dev_getsyslog = 0\n", out)
        subprocess.run(["cmp", src, got], check=True)
        subprocess.run(["cmp", web, os.path.join(p.root, "etc/tr069/download/web")], check=True)
        with open(os.path.join(p.root, "etc/tr069/download/image"), "rb") as f:
            self.assertEqual(f.read(), b"img")
        self.assertIn("write web successful", out)
        self.assertIn("file open fail!", out)
        put_file(p.root, "/etc/tr069/upload/upsyslog.txt", log + b"z")
        out = p.run("role dev_getsyslog log\n", code=1)
        self.assertIn("file is too big!", out)
        self.assertIn("dev_getsyslog = -1", out)
        shutil.rmtree(os.path.join(p.root, "etc/tr069/download"))
        self.assertIn("write web failed", p.run("role write_web data x\n", code=1))
        self.assertEqual(p.datagrams(), [])

    def test_download_never_returns(self):
        for rules, code in (([], 124), ([{"key": "tr069-0:download", "status": 2}], 1)):
            p = self.peer(rules)
            env = dict(os.environ, GW_ROOT=p.root)
            # Three seconds show that it does not return; one that does
            # may take longer on a busy machine.
            wait = 3 * SCALE if code == 124 else 60 * SCALE
            out = subprocess.run(["timeout", str(int(wait)), DEVCALL], input="role dev_download_image\n",
                                 capture_output=True, text=True, env=env)
            self.assertEqual(out.returncode, code, out.stdout)
            self.assertEqual([m["items"] for m in p.datagrams()], [[["command", "tr069-0:download", "\0"]]])
            if code == 1:
                self.assertIn("dev_download_image = -1", out.stdout)


class ManagementServer(PeerCase):

    def test_url_set(self):
        p = self.peer()
        put_file(p.root, "/var/tr069serverinfo.conf", SERVERINFO)
        os.makedirs(os.path.join(p.root, "var/asd"), exist_ok=True)
        # Kept and written last: under the check, or for a request that
        # failed elsewhere (done 0), nothing is sent and nothing queued.
        url, done = "text dev_ManageServer_URL ", "int dev_ManageServer_URL done "
        out = p.run("@auth 2\n@probe on\n" + url + "set http://acs.test/\n" + done + "1\n" + done + "0\n"
                    "@probe off\n" + url + "set http://acs.test/\n" + done + "0\n" + done + "1\n@auth\n")
        self.assertIn("auth = 2 renew = 0\n", out)
        self.assertEqual(p.datagrams(), [])
        out = p.run("@auth 2\n" + url + "set http://acs.test/\n@auth\n" + done + "1\n@auth\n", delay_scale=1)
        # The session that set it keeps its authentication to the end.
        self.assertIn("dev_ManageServer_URL = 5\nauth = 2 renew = 0\n", out)
        self.assertIn("dev_ManageServer_URL = 0 value = 1 unsigned = 1\nauth = 2 renew = 1\n", out)
        d = p.datagrams()
        self.assertEqual([m["items"] for m in d],
                         [wrapped("get", "tr069-0", "tr069-0:ACSURL"),
                          wrapped("set", "tr069-0", "tr069-0:ACSURL", "http://acs.test/"),
                          [["command", "tr069-0:send_cli", "1 http://acs.test/"]],
                          wrapped("get", "tr069-0", "tr069-0:update_managementserver_info"),
                          [["command", "tr069-0:asd_save", "\0"]]])
        self.assertGreaterEqual(d[4]["time"] - d[3]["time"], 1)
        rescue = os.path.join(p.root, "var/asd/rescue.conf")
        self.assertEqual(os.stat(rescue).st_mode & 0o777, 0o600)
        with open(rescue) as f:
            self.assertEqual(f.read(), SERVERINFO.replace("http://acs.old/", "http://acs.test/"))
        # The URL it has already: no set, no bootstrap queued.
        q = self.peer([answer("tr069-0:ACSURL", "http://acs.test/")])
        out = q.run("@auth 2\n" + url + "set http://acs.test/\n" + done + "1\n@auth\n")
        self.assertIn("dev_ManageServer_URL = 0 value = 1 unsigned = 1\nauth = 2 renew = 0\n", out)
        self.assertEqual([m["items"] for m in q.datagrams()], [wrapped("get", "tr069-0", "tr069-0:ACSURL")])

    def test_url_the_session_cannot_reach_refused(self):
        # Only "http://" is spoken, and a URL holds at most 127 characters
        # (its host 32, its path 99): anything else answers -2 before
        # anything is sent. 128 characters whose host and path each fit are
        # refused, 127 kept.
        p = self.peer()
        put_file(p.root, "/var/tr069serverinfo.conf", SERVERINFO)
        os.makedirs(os.path.join(p.root, "var/asd"), exist_ok=True)
        path = "/" + "p" * 98
        for url in ("https://acs.test/", "acs.test/", "ftp://acs.test/", "http://" + "h" * 22 + path):
            out = p.run("text dev_ManageServer_URL set %s\n" % url, code=1)
            self.assertIn("dev_ManageServer_URL = -2", out, url)
            self.assertEqual(p.datagrams(), [], url)
        url = "http://" + "h" * 21 + path
        self.assertEqual(len(url), 127)
        out = p.run("text dev_ManageServer_URL set %s\nint dev_ManageServer_URL done 1\n" % url)
        self.assertIn("dev_ManageServer_URL = 0", out)
        self.assertIn(wrapped("set", "tr069-0", "tr069-0:ACSURL", url), [m["items"] for m in p.datagrams()])

    def test_credentials_up_to_256(self):
        # TR-098's string(256): a longer credential is refused before
        # anything is sent; 256 characters go to orch and into the rescue copy
        # whole. The URL holds what the session reaches (a path of 99).
        p = self.peer()
        put_file(p.root, "/var/tr069serverinfo.conf", SERVERINFO)
        os.makedirs(os.path.join(p.root, "var/asd"), exist_ok=True)
        for name, key, line in (("Username", "ACSUSERNAME", 1), ("Password", "ACSPASSWORD", 2),
                                ("CRUsername", "CONNECTIONREQUESTUSERNAME", 5),
                                ("CRPassword", "CONNECTIONREQUESTPASSWORD", 6), ("URL", "ACSURL", 0)):
            start = len(p.datagrams())
            long_text = ("http://acs.test/" + "a" * 98) if name == "URL" else name[0] * 256
            out = p.run("text dev_ManageServer_%s set %sx\n" % (name, long_text), code=1)
            self.assertIn("dev_ManageServer_%s = -2" % name, out)
            self.assertEqual(p.datagrams()[start:], [])
            # The URL is written last (done 1), once it differs from the stored one.
            done = "int dev_ManageServer_URL done 1\n" if name == "URL" else ""
            out = p.run("text dev_ManageServer_%s set %s\n%s" % (name, long_text, done))
            self.assertIn("dev_ManageServer_%s = 0" % name, out)
            self.assertIn(wrapped("set", "tr069-0", "tr069-0:" + key, long_text),
                          [m["items"] for m in p.datagrams()[start:]])
            with open(os.path.join(p.root, "var/asd/rescue.conf")) as f:
                self.assertEqual(f.read().splitlines()[line], long_text)

    def test_periodic_inform(self):
        p = self.peer([answer("tr069-0:PERIODICINFORMINTERVAL", "300"), answer("tr069-0:PERIODICINFORMENABLE", "1"),
                       answer("tr069-0:ACSPASSWORD", "pw"), answer("tr069-0:CONNECTIONREQUESTPASSWORD", "crpw")])
        put_file(p.root, "/var/tr069serverinfo.conf", SERVERINFO)
        agent_root(p)
        out = p.run("int dev_ManageServer_PIInterval set 0\n", code=1)
        self.assertIn("dev_ManageServer_PIInterval = -2", out)
        self.assertEqual(p.datagrams(), [])
        out = p.run("int dev_ManageServer_PIInterval set 60\nint dev_ManageServer_PIEnable set 0\n"
                    "int dev_ManageServer_PIInterval get\nint dev_ManageServer_PIEnable get\n"
                    "text dev_ManageServer_Password get\ntext dev_ManageServer_CRPassword get\n")
        clis = [m["items"][0][2] for m in p.datagrams() if m["items"][0][1] == "tr069-0:send_cli"]
        self.assertEqual(clis, ["5 60", "8 0"])
        self.assertIn("dev_ManageServer_PIInterval = 0 value = 300 ", out)
        self.assertIn('dev_ManageServer_Password = 0 value = ""\ndev_ManageServer_CRPassword = 0 value = ""\n', out)
        with open(os.path.join(p.root, "var/asd/rescue.conf")) as f:
            self.assertEqual(f.read().splitlines()[3:5], ["0", "3600"])  # orch's reloaded record, the new enable in
        start = len(p.datagrams())
        # The file's mark of no time and CWMP's unknown time are one: stored
        # as the mark, read as the unknown time (a dateTime an ACS reads);
        # the unknown time sent back as it reads is not stored or queued.
        for text in ("0000-00-00T00:00:00", "0001-01-01T00:00:00", "0001-01-01T00:00:00Z"):
            out = p.run("text dev_ManageServer_PITime set %s\ntext dev_ManageServer_PITime get\n" % text)
            self.assertIn('dev_ManageServer_PITime = 0 value = "0001-01-01T00:00:00Z"', out)
            with open(os.path.join(p.root, "var/asd/agent.conf")) as f:
                self.assertEqual(f.read(), "0000-00-00T00:00:00\nk0\n10\ncmd\n0\n")
        clis = [m["items"][0][2] for m in p.datagrams()[start:] if m["items"][0][1] == "tr069-0:send_cli"]
        self.assertEqual(clis, ["9 978307200"] * 2)
        start = len(p.datagrams())
        # A time longer than the file's field is refused whole, never cut.
        out = p.run("text dev_ManageServer_PITime set 2001-13-01T00:00:00\ntext dev_ManageServer_PITime set "
                    "2010-01-01T00:00:00\ntext dev_ManageServer_PITime set 2011-01-01T00:00:00+01:00\n", code=1)
        self.assertIn("dev_ManageServer_PITime = -1\ndev_ManageServer_PITime = 0\ndev_ManageServer_PITime = -2\n", out)
        self.assertEqual([m["items"][0][2] for m in p.datagrams()[start:]], ["\0", "9 1262304000"])
        with open(os.path.join(p.root, "var/asd/agent.conf")) as f:
            self.assertEqual(f.read().splitlines()[0], "2010-01-01T00:00:00")
        # ParameterKey: the link's target is replaced, the link stays.
        out = p.run("text dev_ManageServer_ParameterKey set k1\ntext dev_ManageServer_ParameterKey get\n")
        self.assertIn('dev_ManageServer_ParameterKey = 0 value = "k1"', out)
        self.assertTrue(os.path.islink(os.path.join(p.root, "etc/tr069/agent.conf")))
        with open(os.path.join(p.root, "var/asd/agent.conf")) as f:
            self.assertEqual(f.read().splitlines()[1], "k1")

    def test_values_as_read(self):
        # Each value sent back as it reads: no set, nothing queued to the
        # engine, no rescue copy or agent.conf written, no archive saved.
        p = self.peer([answer("tr069-0:ACSUSERNAME", "au"), answer("tr069-0:CONNECTIONREQUESTUSERNAME", "cu"),
                       answer("tr069-0:PERIODICINFORMENABLE", "1"), answer("tr069-0:PERIODICINFORMINTERVAL", "300"),
                       answer("tr069-0:provisioningcode", "PC-7")])
        agent_root(p)
        agent_conf = os.path.join(p.root, "var/asd/agent.conf")
        before = os.stat(agent_conf).st_ino
        out = p.run("text dev_ManageServer_Username set au\ntext dev_ManageServer_CRUsername set cu\n"
                    "int dev_ManageServer_PIEnable set 1\nint dev_ManageServer_PIInterval set 300\n"
                    "text dev_ManageServer_PITime set 2001-01-01T00:00:00\ntext dev_ProvisioningCode set PC-7\n")
        self.assertEqual(re.findall(r"(dev_\w+ = -?\d+)", out),
                         ["dev_ManageServer_%s = 0" % n for n in ("Username", "CRUsername", "PIEnable", "PIInterval",
                                                                  "PITime")] + ["dev_ProvisioningCode = 0"], out)
        self.assertEqual([x for x in plain(p.datagrams()) if x[0] != "get"], [])
        self.assertFalse(os.path.exists(os.path.join(p.root, "var/asd/rescue.conf")))
        self.assertEqual(os.stat(agent_conf).st_ino, before)  # not replaced
        # A code longer than a set may write, stored by another writer, is
        # taken back as it reads.
        q = self.peer([answer("tr069-0:provisioningcode", "P" * 66)])
        self.assertIn("dev_ProvisioningCode = 0", q.run("text dev_ProvisioningCode set %s\n" % ("P" * 66)))
        self.assertEqual([x for x in plain(q.datagrams()) if x[0] != "get"], [])

    def test_records(self):
        # Fault 1: fields of 255 characters each are read whole.
        url, user, pw = "u" * 255, "n" * 255, "p" * 255
        info = "%s\n%s\n%s\n1\n600\ncru\n%s\n1050\n" % (url, user, pw, "q" * 20)
        p = self.peer([{"key": "tr069-0:ACSPASSWORD", "status": 2}])
        put_file(p.root, "/var/tr069serverinfo.conf", info)
        agent_root(p)
        out = p.run("tr69conf dev_get_tr69_conf get\nagentconf dev_get_agent_conf get\n")
        self.assertIn('dev_get_tr69_conf = 0 url = "%s" username = "%s" password = [255] enable = 1 interval = 600 '
                      'crusername = "cru" crpassword = [20] port = 1050\n' % (url, user), out)
        self.assertIn('dev_get_agent_conf = 0 time = "2001-01-01T00:00:00" key = "k0" retry = 10 cmdkey = "cmd" '
                      'reboot = 0\n', out)
        put_file(p.root, "/var/tr069serverinfo.conf", info + "extra\n")
        put_file(p.root, "/var/asd/agent.conf", "t\nk\n1\nc\n0\nsixth\n")
        out = p.run("tr69conf dev_get_tr69_conf get\nagentconf dev_get_agent_conf get\n", code=1)
        self.assertIn("ERROR", out)
        self.assertIn("dev_get_agent_conf = -1", out)
        # Fault 2: a refused setting fails the record set, and the rescue
        # copy is written all the same.
        out = p.run("tr69conf dev_set_tr69_conf set http://a/ au Secret9 1 90 cu Secret8 1050\n", code=1)
        self.assertIn("dev_set_tr69_conf = -1", out)
        sets = [m["items"][1][1] for m in p.datagrams() if len(m["items"]) > 1 and m["items"][1][0] == "set"]
        self.assertEqual(sets, ["tr069-0:ACSURL", "tr069-0:ACSUSERNAME", "tr069-0:ACSPASSWORD"])
        with open(os.path.join(p.root, "var/asd/rescue.conf")) as f:
            self.assertEqual(f.read(), "http://a/\nau\nSecret9\n1\n90\ncu\nSecret8\n1050\n")
        out = p.run("agentconf dev_set_agent_conf set 2002-02-02T00:00:00 pk 3 ck 1\n")
        with open(os.path.join(p.root, "var/asd/agent.conf")) as f:
            self.assertEqual(f.read(), "2002-02-02T00:00:00\npk\n3\nck\n1\n")
        self.assertNotIn("Secret", out)

    def test_fallback_keys(self):
        # No server-info file: every key and the port asked one by one.
        keys = ["ACSURL", "ACSUSERNAME", "ACSPASSWORD", "PERIODICINFORMENABLE", "PERIODICINFORMINTERVAL",
                "CONNECTIONREQUESTUSERNAME", "CONNECTIONREQUESTPASSWORD"]
        values = ["http://k/", "ku", "kp", "1", "77", "kcu", "kcp"]
        p = self.peer([answer("tr069-0:" + k, v) for k, v in zip(keys, values)] +
                      [{"key": "tr069-0:getCRPort", "items": [["tr069-0:CR Port", "1050"]]}])
        out = p.run("tr69conf dev_get_tr69_conf get\nrole devManageServerCRUsername buf 256\n"
                    "role devManageServerUpgradesManaged buf 256\n")
        self.assertIn('dev_get_tr69_conf = 0 url = "http://k/" username = "ku" password = [2] enable = 1 '
                      'interval = 77 crusername = "kcu" crpassword = [3] port = 1050\n', out)
        self.assertIn("File /var/tr069serverinfo.conf not exist", out)
        self.assertIn('devManageServerCRUsername = 0 value = "kcu"', out)
        self.assertIn('devManageServerUpgradesManaged = 0 value = "false"', out)

    def test_connection_request_url(self):
        url = "http://192.0.2.1:1050/cgi-bin/tr069/S1"
        for gw, ip, want in (("wan-0", "192.0.2.1", url), ("wan-0,wan-2", "192.0.2.1", url), ("wan-0", "N/A", None),
                             ("wan-0", "-", None), ("", "192.0.2.1", None)):
            p = self.peer([answer("route-0:default_gw", gw), answer("wan-0:localip", ip),
                           answer("sysmgr-0:getenv", "S1", match="SERIAL_NUMBER")])
            put_file(p.root, "/var/tr069serverinfo.conf", SERVERINFO)
            out = p.run("text dev_ManageServer_CRURL get\nrole devManageServerCRURL buf 256\n"
                        "text dev_ManageServer_CRURL set x\n", code=1)
            if want:
                self.assertIn('dev_ManageServer_CRURL = 0 value = "%s"\ndevManageServerCRURL = 0 value = "%s"\n'
                              % (want, want), out)
                self.assertIn(["query", "wan-0:localip", "\0"], [m["items"][0] for m in p.datagrams()])
            else:
                self.assertIn('dev_ManageServer_CRURL = -1 value = ""', out)
            self.assertIn("Connection Request URL is Unwriteabledev_ManageServer_CRURL = -1\n", out)

    def test_line_breaks_refused(self):
        p = self.peer()
        agent_root(p)
        out = p.run("text dev_ManageServer_Username set a\\nb\ntext dev_ManageServer_URL set http://x/\\r\n"
                    "text dev_ManageServer_Password set Secret7\\n\ntext dev_ManageServer_CRUsername set \\rx\n"
                    "text dev_ManageServer_ParameterKey set k\\n2\ntext dev_ManageServer_PITime set "
                    "2010-01-01T00:00:00\\n\n", code=1)
        self.assertEqual(out.count(" = -2\n"), 6, out)
        self.assertEqual(p.datagrams(), [])
        self.assertNotIn("Secret", out)


def sec_state(rules, ids=None):
    """Rules of a security-0 holding port-forwarding rules: each
    {r: (app, hidden, wan_iface, proto, wan_ports, lan_ports)}; ids lists
    the rule ids in order (default: all)."""
    out = [{"key": "security-0:NAT.pfw_ids",
            "items": [["security-0:NAT.pfw_ids.%d" % i, str(r)] for i, r in enumerate(ids or sorted(rules))]}]
    for r, (app, hidden, wan, proto, ports_wan, ports_lan) in rules.items():
        rk = "security-0:NAT.port_forwarding.rule.%d" % r
        ak = "security-0:APP.rule.%d" % app
        out.append(answer(rk + ".app_ids", str(app)))
        out.append({"key": rk, "items": [[rk + ".name", "tmp_rule"], [rk + ".client_ip", "0.0.0.0"],
                                         [rk + ".active", "0"], [rk + ".interface.wan", wan]]})
        out.append({"key": ak, "items": [[ak + ".hidden", str(hidden)], [ak + ".%s.ports.wan" % proto, ports_wan],
                                         [ak + ".%s.ports.lan" % proto, ports_lan]]})
    return out


def qos_rules(rules=(), cos=(), maps=()):
    """Rules of a qos-0 whose lists hold rules ({field: value} with
    rule_id), CoS entries (id, min, max) and mappings (id, src, dest, rule, cos)."""
    items = lambda lst: [["qos-0:%s%d" % (k, p), v] for p, e in enumerate(lst) for k, v in e]
    return [{"key": "qos-0:rules", "items": items([sorted(r.items(), key=lambda kv: kv[0] != "rule_id") for r in rules])},
            {"key": "qos-0:cos", "items": items([[("cos", str(c)), ("name", "CoS%d" % c), ("min", str(lo)),
                                                   ("max", str(hi))] for c, lo, hi in cos])},
            {"key": "qos-0:maps", "items": items([[("map", str(m)), ("src_if", s), ("dest_if", d), ("rule", str(r)),
                                                    ("cos_id", str(c))] for m, s, d, r, c in maps])}]


def insts(cls, names):
    return {"key": "devmgr-0:inst_list", "value": cls,
            "items": [["devmgr-0:%s.inst%d" % (cls, i), n] for i, n in enumerate(names)]}


class LanSecurity(PeerCase):
    calls = Wlan.calls

    def test_mac_filter_list(self):
        p = self.peer()
        flush = ("set", "security-0:FWL.macfilter.flush_list", "")
        add = lambda mac: ("set", "security-0:FWL.macfilter.add_mac", mac)
        apply = ("command", "security-0:FWL.apply", "mac")
        # The list is kept and written last (done 1): flushed, then filled;
        # the empty list only flushes. The list as it reads is neither
        # flushed nor applied.
        mac_list, mac_done = "text dev_MACFilter_MACAddressList ", "int dev_MACFilter_MACAddressList done "
        one = self.peer([answer_items("security-0:FWL.macfilter.filtered", "\0",
                                      [["security-0:FWL.macfilter.filtered.0", "aa:bb:cc:dd:ee:ff"]])])
        for peer, value, sent_adds in (
                (p, "aa:bb:cc:dd:ee:ff,11:22:33:44:55:66", ["aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"]),
                (p, "aa:bb:cc:dd:ee:ff,", ["aa:bb:cc:dd:ee:ff"]), (one, "''", []), (p, "''", None),
                (one, "aa:bb:cc:dd:ee:ff", None)):
            lines, sent = self.calls(peer, mac_list + "set %s\n" % value + mac_done + " 1\nrole dev_apply_cmd\n")
            self.assertEqual([l.split(" value")[0] for l in lines if l.startswith("dev_MAC")],
                             ["dev_MACFilter_MACAddressList = %d" % (0 if sent_adds is None else 5),
                              "dev_MACFilter_MACAddressList = 0"], value)
            self.assertEqual([x for x in sent if x[0] != "get"],
                             [] if sent_adds is None else [flush] + [add(m) for m in sent_adds] + [apply])
        # Nothing goes out under the check, nor for a request that failed
        # elsewhere (done 0).
        lines, sent = self.calls(p, "@probe on\n" + mac_list + "set aa:bb:cc:dd:ee:ff\n" + mac_done + " 1\n" +
                                 mac_done + " 0\n@probe off\n" + mac_list + "set ''\n" + mac_done + " 0\n" +
                                 mac_done + " 1\nrole dev_apply_cmd\n")
        self.assertEqual([x for x in sent if x[0] != "get"], [])
        # Every item is checked before anything goes out.
        for value in ("aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:ff,aa:bb:cc:dd:ee:ff;id", ",", "aa:bb:cc:dd:ee:f"):
            lines, sent = self.calls(p, "text dev_MACFilter_MACAddressList set %s\nrole dev_apply_cmd\n" % value,
                                     code=1)
            self.assertIn("dev_MACFilter_MACAddressList = -2", lines, value)
            self.assertEqual(sent, [], value)
        # The enable flag written twice applies once, as it reads not at all; reads.
        p2 = self.peer([{"key": "security-0:FWL.settings", "items": [["security-0:FWL.macfilter.enabled", "1"]]},
                        {"key": "security-0:FWL.macfilter.filtered",
                         "items": [["security-0:FWL.macfilter.filtered.0", "aa:bb:cc:dd:ee:ff"],
                                   ["security-0:FWL.macfilter.filtered.1", "11:22:33:44:55:66xyz"]]}])
        lines, sent = self.calls(p2, "int dev_MACFilter_Enable set 0\nint dev_MACFilter_Enable set 0\n"
                                     "int dev_MACFilter_Enable set 1\n"
                                     "role dev_apply_cmd\nint dev_MACFilter_Enable get\n"
                                     "text dev_MACFilter_MACAddressList get\n"
                                     "int dev_MACFilter_NumberOfEntries get\nint dev_MACFilter_SourceMACList get\n"
                                     "text dev_MACFilter_MACAddressList noti\n")
        self.assertEqual([x for x in sent if x[0] != "get"],
                         [("set", "security-0:FWL.macfilter.enabled", "0")] * 2 + [apply])
        self.assertIn("dev_MACFilter_Enable = 0 value = 1 unsigned = 1", lines)
        self.assertIn('dev_MACFilter_MACAddressList = 0 value = "aa:bb:cc:dd:ee:ff,11:22:33:44:55:66"', lines)
        self.assertIn("dev_MACFilter_NumberOfEntries = 0 value = 1 unsigned = 1", lines)
        self.assertIn("dev_MACFilter_SourceMACList = 0 value = 3 unsigned = 3", lines)
        self.assertIn("dev_MACFilter_MACAddressList = 0", lines)

    def test_passwords(self):
        p = self.peer([{"key": "webui-0:username_list", "items": [["webui-0:username0", "admin"],
                                                                  ["webui-0:enabled0", "Yes"]]}])
        lines, sent = self.calls(p, "text dev_LAN_ConfigPassword set s3cret\ntext dev_LAN_ConfigPassword get\n")
        self.assertEqual(sent, [("set", "webui-0:password", "s3cret"), ("set", "sysmgr-0:password", "s3cret"),
                                ("command", "sysmgr-0:apply_user_info", "")])
        d = p.datagrams()
        self.assertEqual(d[0]["items"], wrapped("set", "webui-0", "webui-0:password", "s3cret"))
        self.assertEqual(d[2]["items"], [["command", "sysmgr-0:apply_user_info", "\0"]])
        self.assertIn("ConfigPassword is unreadable.", lines)
        self.assertIn('dev_LAN_ConfigPassword = 0 value = ""', lines)
        # The web user's new password goes alone, and the user apply waits
        # for the session's end.
        lines2, sent = self.calls(p, "text dev_LAN_AdminPassword set n3w\n@queue x-0 x-0:mark\n"
                                     "role dev_apply_cmd\nint dev_LAN_AdminEnabled get\n"
                                     "text dev_LAN_AdminPassword noti\n", code=1)
        self.assertEqual(sent[:3], [("set", "webui-0:password", "n3w"), ("command", "sysmgr-0:apply_user_info", ""),
                                    ("command", "x-0:mark", "")])
        self.assertIn("dev_LAN_AdminEnabled = 0 value = 1 unsigned = 1", lines2)
        self.assertIn("dev_LAN_AdminPassword = -1", lines2)
        self.assertNotIn("s3cret", "\n".join(lines + lines2))
        self.assertNotIn("n3w", "\n".join(lines + lines2))


class PortMapping(PeerCase):
    calls = Wlan.calls
    # Rule 1 maps 80 to 80, 3 is not this layer's, 4 a range, 5 has an
    # internal port 0, 6 a range of 1000, 2 is new.
    RULES = {1: (11, 2, "wan-0", "tcp", "80", "80"), 3: (13, 0, "wan-0", "tcp", "80", "80"),
             4: (14, 2, "wan-0", "tcp", "80:91", "80:91"), 5: (15, 2, "wan-0", "tcp", "5", "0"),
             6: (16, 2, "wan-0", "tcp", "1000:2000", "1000:2000"), 2: (12, 2, "wan-0", "tcp", "0", "0")}

    def gateway(self, extra=()):
        return self.peer(list(extra) + wan_rules([(0, "dsl", "pppoe", "1", {})]) +
                         [answer("security-0:NAT.new_pfw_id", "2"), answer("security-0:APP.new_rule_id", "12")] +
                         sec_state(self.RULES, ids=[1, 3, 4, 5, 6]))

    def sets(self, sent):
        return [x for x in sent if x[0] in ("set", "command")]

    def rewrite(self, app_lan, app_wan, rule=1, old=11, proto="tcp"):
        a = "security-0:APP.rule.12."
        return [("set", "security-0:APP.new_app_rule", "12"), ("set", a + "name", "tr069_app"),
                ("set", a + "hidden", "2"), ("set", a + proto + ".ports.lan", app_lan),
                ("set", a + proto + ".ports.wan", app_wan), ("set", "security-0:NAT.edit_pfw_rule", str(rule)),
                ("set", "security-0:NAT.port_forwarding.rule.%d.app_db" % rule, "12"),
                ("set", "security-0:APP.del_app_rule", str(old))]

    def test_table_when_a_read_goes_unanswered(self):
        # A rule whose reads security-0 does not answer is no list (the
        # table is kept, with the mapping's attributes), whichever read it
        # is; a rule that is not this layer's (3, hidden 0) is left out.
        for key in ("security-0:NAT.port_forwarding.rule.4.app_ids", "security-0:APP.rule.14",
                    "security-0:NAT.port_forwarding.rule.4"):
            p = self.gateway([{"key": key, "status": 1}])
            lines, _ = self.calls(p, "@locate 1 1 1 0\ninst get_nat_instance\n", code=1)
            self.assertTrue(any(l.startswith("get_nat_instance = -1 ") for l in lines), (key, lines))

    def test_table_and_objects(self):
        p = self.gateway()
        lines, sent = self.calls(p, "@locate 1 1 1 0\ninst get_nat_instance\nint dev_NumNATEntries get\n"
                                    "obj dev_wan_add_remove_nat_entry add\n")
        self.assertIn("get_nat_instance = 0 list = 1 4 5 6", lines)
        self.assertIn("dev_NumNATEntries = 0 value = 4 unsigned = 4", lines)
        self.assertIn("dev_wan_add_remove_nat_entry = 0 number = 2", lines)
        a, r = "security-0:APP.rule.12.", "security-0:NAT.port_forwarding.rule.2."
        self.assertEqual(self.sets(sent), [
            ("set", "security-0:APP.new_app_rule", "12"), ("set", a + "name", "tr069_app"), ("set", a + "hidden", "2"),
            ("set", a + "tcp.ports.lan", "0"), ("set", a + "tcp.ports.wan", "0"),
            ("set", "security-0:NAT.new_pfw_rule", "2"), ("set", r + "active", "0"), ("set", r + "readonly", "1"),
            ("set", r + "name", "tmp_rule"), ("set", r + "client_ip", "0.0.0.0"), ("set", r + "interface.lan", "lan-0"),
            ("set", r + "interface.wan", "wan-0"), ("set", r + "app_db", "12"),
            ("command", "security-0:APP.apply", ""), ("command", "security-0:NAT.apply", "")])
        lines, _ = self.calls(p, "@locate 1 1 1 2\nint dev_wan_nat_enabled get\ntext dev_wan_nat_name get\n"
                                 "text dev_wan_nat_client_ip get\ntext dev_wan_nat_protocol get\n"
                                 "int dev_wan_nat_external_port get\nint dev_wan_nat_internal_port get\n"
                                 "int dev_wan_nat_ext_port_end_range get\ntext dev_wan_nat_remote_host get\n"
                                 "int dev_wan_nat_lease_duration get\n")
        self.assertEqual([l for l in lines if l.startswith("dev_")], [
            "dev_wan_nat_enabled = 0 value = 0 unsigned = 0", 'dev_wan_nat_name = 0 value = "tmp_rule"',
            'dev_wan_nat_client_ip = 0 value = "0.0.0.0"', 'dev_wan_nat_protocol = 0 value = "TCP"',
            "dev_wan_nat_external_port = 0 value = 0 unsigned = 0", "dev_wan_nat_internal_port = 0 value = 0 unsigned = 0",
            "dev_wan_nat_ext_port_end_range = 0 value = 0 unsigned = 0", 'dev_wan_nat_remote_host = 0 value = "*"',
            "dev_wan_nat_lease_duration = 0 value = 0 unsigned = 0"])
        # A rule whose application rule is not hidden 2 is not this layer's.
        lines, sent = self.calls(p, "@locate 1 1 1 3\nobj dev_wan_add_remove_nat_entry del\n", code=1)
        self.assertEqual(self.sets(sent), [])
        lines, sent = self.calls(p, "@locate 1 1 1 1\nobj dev_wan_add_remove_nat_entry del\n")
        self.assertEqual(self.sets(sent), [("set", "security-0:APP.del_app_rule", "11"),
                                           ("set", "security-0:NAT.del_pfw_rule", "1"),
                                           ("command", "security-0:APP.apply", ""),
                                           ("command", "security-0:NAT.apply", "")])

    def test_ports(self):
        p = self.gateway()
        # Ports, protocol and Enabled are kept until the request's values
        # are all in (op done) and then written as one mapping.
        done = "\nint dev_wan_nat_external_port done 1"
        rows = ((1, "int dev_wan_nat_external_port set 81", self.rewrite("80", "81")),
                (4, "int dev_wan_nat_external_port set 81", self.rewrite("80:90", "81:91", rule=4, old=14)),
                (1, "int dev_wan_nat_external_port set 0", self.rewrite("80", "80")),
                (5, "int dev_wan_nat_internal_port set 7", self.rewrite("7", "5", rule=5, old=15)),
                (1, "text dev_wan_nat_protocol set Ux", self.rewrite("80", "80", proto="udp")),
                (1, "int dev_wan_nat_internal_port set 80", []),
                (1, "text dev_wan_nat_protocol set TCP", []),
                # A new mapping's protocol before any port.
                (2, "text dev_wan_nat_protocol set UDP", self.rewrite("0", "0", rule=2, old=12, proto="udp")))
        for rule, line, want in rows:
            lines, sent = self.calls(p, "@locate 1 1 1 %d\n%s%s\n" % (rule, line, done))
            self.assertEqual(self.sets(sent), want, line)
        # Every order of the same values gives the same mapping.
        values = ("int dev_wan_nat_internal_port set 9100", "int dev_wan_nat_ext_port_end_range set 8505",
                  "int dev_wan_nat_external_port set 8500", "text dev_wan_nat_protocol set UDP")
        for order in ((0, 1, 2, 3), (3, 0, 1, 2), (2, 1, 3, 0), (1, 3, 2, 0)):
            script = "@locate 1 1 1 2\n" + "\n".join(values[i] for i in order) + done + "\n"
            lines, sent = self.calls(p, script)
            self.assertEqual(self.sets(sent), self.rewrite("9100:9105", "8500:8505", rule=2, old=12, proto="udp"),
                             order)
        # Refused before any write: no port, a port out of range, a lower
        # case protocol, an internal range past 65535, a client that is no
        # address (-2: 9007); a value refused alone answers its set.
        rows = ((5, "int dev_wan_nat_external_port set 0", -2), (1, "int dev_wan_nat_internal_port set 0", -2),
                (1, "int dev_wan_nat_internal_port set 65536", -2), (1, "text dev_wan_nat_protocol set udp", -2),
                (6, "int dev_wan_nat_internal_port set 65000", -2),
                (1, "text dev_wan_nat_client_ip set 192.168.1.10;id", -2))
        for rule, line, rc in rows:
            lines, sent = self.calls(p, "@locate 1 1 1 %d\n%s%s\n" % (rule, line, done), code=1)
            self.assertEqual(self.sets(sent), [], line)
            self.assertTrue(any(l.startswith(n + " = %d" % rc) for l in lines
                                for n in (line.split()[1], "dev_wan_nat_external_port")), (line, lines))
        # Description and client take effect with the session's NAT apply.
        lines, sent = self.calls(p, "@locate 1 1 1 1\ntext dev_wan_nat_client_ip set 192.168.1.11\n"
                                    "text dev_wan_nat_name set web\nrole dev_apply_cmd\n")
        self.assertEqual(self.sets(sent), [("set", "security-0:NAT.port_forwarding.rule.1.client_ip", "192.168.1.11"),
                                           ("set", "security-0:NAT.port_forwarding.rule.1.name", "web"),
                                           ("command", "security-0:NAT.apply", "")])
        # A request that failed elsewhere drops what was kept.
        lines, sent = self.calls(p, "@locate 1 1 1 1\nint dev_wan_nat_external_port set 81\n"
                                    "int dev_wan_nat_external_port done 0\n")
        self.assertEqual(self.sets(sent), [])
        # Every value of a mapping sent back as it reads (a new mapping's
        # ports 0 too) is taken and writes nothing, checked or written.
        kept = ("enabled", "external_port", "ext_port_end_range", "internal_port", "protocol")
        for rule, ports in ((1, (80, 0, 80)), (2, (0, 0, 0)), (4, (80, 91, 80))):
            script = ("@locate 1 1 1 %d\nint dev_wan_nat_enabled set 0\n" % rule +
                      "".join("int dev_wan_nat_%s set %d\n" % kv for kv in zip(kept[1:4], ports)) +
                      "text dev_wan_nat_protocol set TCP\ntext dev_wan_nat_name set tmp_rule\n"
                      "text dev_wan_nat_client_ip set 0.0.0.0\n" +
                      "".join("int dev_wan_nat_%s done 1\n" % k for k in kept) + "role dev_apply_cmd\n")
            for probe in ("@probe on\n", ""):
                lines, sent = self.calls(p, probe + script)
                self.assertEqual(self.sets(sent), [], (rule, probe))
                self.assertEqual(len([l for l in lines if re.match(r"dev_wan_nat_\w+ = [04]( |$)", l)]), 12, lines)

    def test_rewrite_queues_its_applies(self):
        # A mapping's write queues its applies and runs none of the
        # session's: a request that fails after it cuts them back, so the
        # earlier applies go alone at the session's end.
        p = self.gateway()
        req = ("@queue x-0 x-0:apply\n@mark\n@locate 1 1 1 1\nint dev_wan_nat_external_port set 81\n"
               "int dev_wan_nat_external_port done 1\n")
        applies = [("command", "x-0:apply", ""), ("command", "security-0:APP.apply", ""),
                   ("command", "security-0:NAT.apply", "")]
        for tail, want in (("role dev_apply_cmd\n", applies), ("@drop 1\nrole dev_apply_cmd\n", applies[:1])):
            lines, sent = self.calls(p, req + tail)
            self.assertEqual(self.sets(sent), self.rewrite("80", "81") + want, tail)

    def test_refused_by_security(self):
        # security-0 refuses a client off the LAN and an Enabled whose ports
        # an enabled mapping forwards already (status 22): 9007, and the
        # mapping is put back as it was.
        p = self.gateway([{"key": "security-0:NAT.port_forwarding.rule.1.client_ip", "value": "10.0.0.1",
                           "status": 22},
                          {"key": "security-0:NAT.port_forwarding.rule.1.active", "value": "1", "status": 22},
                          {"key": "security-0:NAT.settings", "items": [["security-0:NAT.enabled", "1"],
                                                                       ["security-0:NAT.port_forwarding.enabled", "1"]]}])
        lines, sent = self.calls(p, "@locate 1 1 1 1\ntext dev_wan_nat_client_ip set 10.0.0.1\n", code=1)
        self.assertIn("dev_wan_nat_client_ip = -2", lines)
        lines, sent = self.calls(p, "@locate 1 1 1 1\nint dev_wan_nat_enabled set 1\n"
                                    "int dev_wan_nat_external_port set 81\nint dev_wan_nat_enabled done 1\n", code=1)
        self.assertTrue(any(l.startswith("dev_wan_nat_enabled = -2") for l in lines), lines)
        self.assertEqual(self.sets(sent), self.rewrite("80", "81") +
                         [("set", "security-0:NAT.port_forwarding.rule.1.active", "1")] + self.rewrite("80", "80"))

    def test_request_of_two_mappings(self):
        # security-0 refuses rule 4 enabled (its ports overlap): the check
        # judges both mappings as their write would, in one transaction it
        # never commits, and names rule 4 alone.
        on = [["security-0:NAT.enabled", "1"], ["security-0:NAT.port_forwarding.enabled", "1"]]
        p = self.gateway([{"key": "security-0:NAT.port_forwarding.rule.4.active", "value": "1", "status": 22},
                          {"key": "security-0:NAT.settings", "items": on}])
        req = ("@locate 1 1 1 1\nint dev_wan_nat_external_port set 81\n@locate 1 1 1 4\nint dev_wan_nat_enabled set 1\n"
               "int dev_wan_nat_enabled done 1\n@locate 1 1 1 1\nint dev_wan_nat_external_port done 1\n")
        before = len(p.datagrams())
        lines, _ = self.calls(p, "@probe on\n" + req + "int dev_wan_nat_external_port done 0\n", code=1)
        self.assertIn("dev_wan_nat_enabled = -2 value = 1 unsigned = 1", lines)
        self.assertIn("dev_wan_nat_external_port = 0 value = 1 unsigned = 1", lines)
        d = [m["items"] for m in p.datagrams()[before:]]
        self.assertFalse([i for m in d for i in m if i[1] == "cfgmgr-0:commit"], d)
        tx = lambda *sets: ([["command", "cfgmgr-0:begin_transaction", "security-0"]] +
                            [["set", "security-0:" + k, v] for k, v in sets] +
                            [["command", "cfgmgr-0:end_transaction", "security-0"]])
        app = (("APP.edit_app_rule", "11"), ("APP.rule.11.tcp.ports.lan", "80"), ("APP.rule.11.tcp.ports.wan", "81"))
        enable = (("NAT.enabled", "1"), ("NAT.port_forwarding.enabled", "1"), ("NAT.port_forwarding.rule.4.active", "1"))
        self.assertEqual([m for m in d if len(m) > 3], [tx(*(app + enable)), tx(*app), tx(*enable)])
        # Written (a refusal the check did not see), the refused mapping
        # puts back the other mapping of its request.
        lines, sent = self.calls(p, req, code=1)
        self.assertEqual(self.sets(sent), self.rewrite("80", "81") +
                         [("set", "security-0:NAT.port_forwarding.rule.4.active", "1")] + self.rewrite("80", "80"))
        self.assertIn("dev_wan_nat_external_port = 0 value = 1 unsigned = 1", lines)

    def test_refused_rewrite_keeps_mapping(self):
        p = self.gateway([{"key": "security-0:APP.rule.12.tcp.ports.wan", "status": 1}])
        lines, sent = self.calls(p, "@locate 1 1 1 1\nint dev_wan_nat_external_port set 81\n"
                                    "int dev_wan_nat_external_port done 1\n"
                                    "inst get_nat_instance\nint dev_wan_nat_external_port get\n", code=1)
        self.assertEqual(self.sets(sent), self.rewrite("80", "81")[:5] + [("set", "security-0:APP.del_app_rule", "12")])
        self.assertIn("get_nat_instance = 0 list = 1 4 5 6", lines)
        self.assertIn("dev_wan_nat_external_port = 0 value = 80 unsigned = 80", lines)

    def test_enabled_and_flags(self):
        p = self.gateway([{"key": "security-0:NAT.settings", "items": [["security-0:NAT.enabled", "1"],
                                                                       ["security-0:NAT.port_forwarding.enabled", "0"]]},
                          answer("security-0:NAT.masq.wan-0", "1")])
        lines, sent = self.calls(p, "@locate 1 1 1 1\nint dev_wan_nat_enabled set 1\nint dev_wan_nat_enabled done 1\n"
                                    "int dev_WANX_NATEnabled get\n"
                                    "int dev_WANX_FWEnabled set 1\nint dev_WANX_NATEnabled noti\nrole dev_apply_cmd\n"
                                    "@locate 1 1 1 2\n")
        self.assertEqual(self.sets(sent), [("set", "security-0:NAT.port_forwarding.enabled", "1"),
                                           ("set", "security-0:NAT.port_forwarding.rule.1.active", "1"),
                                           ("set", "security-0:FWL.spi.wan-0", "1"),
                                           ("command", "security-0:NAT.apply", ""),
                                           ("command", "security-0:FWL.apply", "spi")])
        self.assertIn("dev_WANX_NATEnabled = 0 value = 1 unsigned = 1", lines)
        self.assertIn("source security-0 settings/nat/masq/wan-0", lines)
        # A mapping without any port is not enabled.
        lines, sent = self.calls(p, "@locate 1 1 1 2\nint dev_wan_nat_enabled set 1\nint dev_wan_nat_enabled done 1\n",
                                 code=1)
        self.assertEqual(self.sets(sent), [])
        # The flags as they read (a flag without a value reads 0) write
        # nothing and rebuild no firewall.
        lines, sent = self.calls(p, "@locate 1 1 0 0\nint dev_WANX_NATEnabled set 1\nint dev_WANX_FWEnabled set 0\n"
                                    "role dev_apply_cmd\n")
        self.assertEqual(self.sets(sent), [])
        self.assertEqual([l.split(" value = ")[0] for l in lines if l.startswith("dev_WANX")],
                         ["dev_WANX_NATEnabled = 0", "dev_WANX_FWEnabled = 0"])


class QueueManagement(PeerCase):
    calls = Wlan.calls
    RULES = ({"rule_id": "1", "dest_ip": "", "dest_ip_range": "-", "dest_port": "", "dest_port_range": "-",
              "protocol": "tcp"},
             {"rule_id": "2", "dest_port": "80", "dest_port_range": "80-90"},
             {"rule_id": "5", "dest_port": "80", "dest_port_range": "-"})

    def gateway(self, extra=(), cos=((3, 10, 50),), maps=(), rate="1024", l2type="dsl"):
        return self.peer(list(extra) + [insts("bridge_vlan", ["bridge_vlan-0"]), answer("route-0:default_gw", "wan-0")] +
                         ([answer("dsl-0:UpstreamCurrRate", rate)] if rate else []) +
                         wan_rules([(0, l2type, "pppoe", "1", {}), (1, "dsl", "bridge", "1", {})]) +
                         qos_rules(self.RULES, cos, maps))

    def sets(self, sent):
        return [x for x in sent if x[0] in ("set", "command")]

    def test_classification(self):
        # qos-0 refuses a bad value with 22: a wrong value (-2), unlike its
        # other refusals (-1).
        p = self.gateway([{"key": "qos-0:del_rule", "status": 1},
                          {"key": "qos-0:rule_protocol", "value": "5_icmp", "status": 22},
                          {"key": "qos-0:rule_protocol", "value": "5_udp", "status": 2},
                          {"key": "qos-0:rule_dest_port", "value": "5_0", "status": 22}])
        lines, sent = self.calls(p, "inst get_classification_instance\n@locate 1 0 0 0\n"
                                    "text dev_classification_destip get\nint dev_classification_destport get\n"
                                    "int dev_class_destportrange get\ntext dev_classification_protocol get\n"
                                    "@locate 5 0 0 0\nint dev_class_destportrange set 90\n"
                                    "@locate 2 0 0 0\nint dev_classification_destport set 85\n"
                                    "int dev_class_destportrange get\nint enable_qos set 1\nrole dev_apply_cmd\n"
                                    "obj dev_obj_classification add\n")
        self.assertIn("get_classification_instance = 0 list = 1 2 5", lines)
        self.assertIn('dev_classification_destip = 0 value = ""', lines)
        self.assertIn("dev_classification_destport = 0 value = -1 unsigned = 4294967295", lines)
        self.assertIn('dev_classification_protocol = 0 value = "tcp"', lines)
        self.assertIn("dev_class_destportrange = 0 value = 90 unsigned = 90", lines)
        self.assertIn("dev_obj_classification = 0 number = 5", lines)
        self.assertEqual(self.sets(sent), [("set", "qos-0:rule_dest_port_range", "5_80-90"),
                                           ("set", "qos-0:rule_dest_port_range", "2_85-90"),
                                           ("set", "qos-0:rule_dest_port", "2_85"),
                                           ("set", "qos-0:enabled", "1"), ("set", "qos-0:download_speed", "0"),
                                           ("command", "qos-0:apply", ""),
                                           ("set", "qos-0:add_rule", "tmp___-__-___-__-_tcp_")])
        # Refused: a rule the manager kept, a MAC with more after it, an
        # address with text after it, values qos-0 refuses as bad or fails
        # to store, a text its value format cannot hold, a number no rule
        # carries.
        rows = ("obj dev_obj_classification del", "text dev_classification_source_mac set aa:bb:cc:dd:ee:ff\\x20-j\\x20ACCEPT",
                "text dev_classification_sourceip set 192.168.1.20;x", "text dev_class_sourceip_range_end set 1.2.3",
                "text dev_classification_protocol set icmp", "text dev_classification_protocol set udp",
                "int dev_classification_destport set 0", "text dev_classification_protocol set tcp_1")
        lines, sent = self.calls(p, "@locate 5 0 0 0\n" + "\n".join(rows) + "\n@locate 7 0 0 0\n"
                                    "text dev_classification_destip get\n", code=1)
        self.assertEqual(self.sets(sent), [("set", "qos-0:del_rule", "5"), ("set", "qos-0:rule_protocol", "5_icmp"),
                                           ("set", "qos-0:rule_protocol", "5_udp"),
                                           ("set", "qos-0:rule_dest_port", "5_0")])
        self.assertEqual([l.split(" value")[0] for l in lines if l.startswith("dev_")],
                         ["dev_obj_classification = -1 number = 0", "dev_classification_source_mac = -2",
                          "dev_classification_sourceip = -2", "dev_class_sourceip_range_end = -2",
                          "dev_classification_protocol = -2", "dev_classification_protocol = -1",
                          "dev_classification_destport = -2", "dev_classification_protocol = -2",
                          "dev_classification_destip = -1"])

    def test_enable_as_read(self):
        # The flag as it reads writes nothing (download_speed kept, no
        # apply); another is written.
        p = self.peer([answer("qos-0:enabled", "1")])
        lines, sent = self.calls(p, "int enable_qos set 1\nrole dev_apply_cmd\nint enable_qos set 0\nrole dev_apply_cmd\n")
        self.assertEqual([l.split(" value")[0] for l in lines if l.startswith("enable_qos")], ["enable_qos = 0"] * 2)
        self.assertEqual(self.sets(sent), [("set", "qos-0:enabled", "0"), ("set", "qos-0:download_speed", "0"),
                                           ("command", "qos-0:apply", "")])

    def test_criteria_cleared(self):
        # What a rule without a criterion reads takes the criterion away
        # (a start the plain field and its range, an end the range); sent
        # back to a rule without it, it writes nothing; DSCP 0 is a code
        # point like any other; the empty ClassInterface of a rule without a
        # mapping changes nothing. A delete queues qos-0's apply.
        p = self.gateway()
        rows = ("int dev_classification_destport set -1", "int dev_class_destportrange set -1",
                "text dev_classification_sourceip set ''", "text dev_class_sourceip_range_end set ''",
                "text dev_classification_source_mac set ''", "int dev_classification_tos set -1",
                "int dev_classification_tos set 0", "text dev_classification_interface set ''",
                "role dev_apply_cmd")
        lines, sent = self.calls(p, "@locate 2 0 0 0\n" + "\n".join(rows) + "\n")
        self.assertEqual([l for l in lines if l.startswith("dev_") and " = 0" not in l], [])
        self.assertEqual(self.sets(sent), [("set", "qos-0:rule_dest_port_range", "2_"),
                                           ("set", "qos-0:rule_dest_port", "2_"),
                                           ("set", "qos-0:rule_dest_port_range", "2_"),
                                           ("set", "qos-0:rule_dscp_tos", "2_0"), ("command", "qos-0:apply", "")])
        # A criterion that could not be read is no answer: the value that
        # clears it is written.
        rules = qos_rules(self.RULES)[0]
        for row, sets in (("int dev_classification_destport set -1", [("set", "qos-0:rule_dest_port_range", "2_"),
                                                                      ("set", "qos-0:rule_dest_port", "2_")]),
                          ("text dev_classification_source_mac set ''", [("set", "qos-0:rule_src_mac", "2_")])):
            # (the rule's position is found, the criterion's read refused)
            q = self.gateway(extra=[dict(rules, times=1), {"key": "qos-0:rules", "status": 1}])
            lines, sent = self.calls(q, "@locate 2 0 0 0\n%s\nrole dev_apply_cmd\n" % row)
            self.assertIn(row.split()[1] + " = 0", [l.split(" value")[0] for l in lines])
            self.assertEqual(self.sets(sent), sets + [("command", "qos-0:apply", "")], row)
        for line, sets in (("@locate 2 0 0 0\nobj dev_obj_classification del", [("set", "qos-0:del_rule", "2")]),
                           ("@locate 3 0 0 0\nobj dev_obj_queue del", [("set", "qos-0:del_cos", "3")])):
            _, sent = self.calls(p, line + "\nrole dev_apply_cmd\n")
            self.assertEqual(self.sets(sent), sets + [("command", "qos-0:apply", "")])
        # A protocol alone is applied in the session too.
        _, sent = self.calls(p, "@locate 5 0 0 0\ntext dev_classification_protocol set all\nrole dev_apply_cmd\n")
        self.assertEqual(self.sets(sent), [("set", "qos-0:rule_protocol", "5_all"), ("command", "qos-0:apply", "")])

    def test_refusal_not_carried_into_the_next_set(self):
        # After a set qos-0 refused as a bad value, a set whose exchange
        # fails before any answer (orch silent) is a failure of the device,
        # not that earlier refusal.
        p = self.gateway([{"key": "qos-0:rule_protocol", "value": "5_icmp", "status": 22},
                          {"key": "qos-0:rule_protocol", "value": "5_udp", "silent": True}])
        lines, _ = self.calls(p, "@locate 5 0 0 0\ntext dev_classification_protocol set icmp\n"
                                 "text dev_classification_protocol set udp\n", code=1)
        self.assertEqual([l for l in lines if l.startswith("dev_")],
                         ["dev_classification_protocol = -2", "dev_classification_protocol = -1"])

    def test_queues_and_interfaces(self):
        path = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.%d"
        p = self.gateway([{"key": "qos-0:del_cos", "status": 1},
                          {"key": "qos-0:cos_min", "value": "3_200", "status": 22}],
                         maps=((4, "bridge_vlan-0", "wan-0", 2, 2),))
        lines, sent = self.calls(p, "inst get_queue_instance\n@locate 5 0 0 0\n"
                                    "text dev_classification_interface get\n"
                                    "text dev_classification_interface set %s\n" % (path % 2) +
                                    "@locate 2 0 0 0\ntext dev_queue_interface get\n"
                                    "text dev_queue_interface set %s\n" % (path % 2) +
                                    "@locate 3 0 0 0\nint queue_shaping_rate set 50\nint queue_shaping_rate set 1048576\n"
                                    # 100 is still a percent, 101 the first bit rate
                                    "int queue_shaping_rate set 100\nint queue_shaping_rate set 101\n"
                                    "int queue_shapingburst_size get\nint queue_shaping_rate get\n")
        self.assertIn("get_queue_instance = 0 list = 3", lines)
        self.assertIn('dev_classification_interface = 0 value = ""', lines)
        self.assertIn('dev_queue_interface = 0 value = "%s"' % (path % 1), lines)
        self.assertIn("queue_shapingburst_size = 0 value = 65536 unsigned = 65536", lines)
        self.assertIn("queue_shaping_rate = 0 value = 10 unsigned = 10", lines)
        self.assertEqual(self.sets(sent), [("set", "qos-0:add_map", "wan-1:wan-0:5:5"),
                                           ("set", "qos-0:del_map", "4"),
                                           ("set", "qos-0:add_map", "bridge_vlan-0:wan-1:2:2"),
                                           ("set", "qos-0:cos_min", "3_50"), ("set", "qos-0:cos_min", "3_100"),
                                           ("set", "qos-0:cos_min", "3_100"), ("set", "qos-0:cos_min", "3_0")])
        rows = ("text dev_classification_interface set " + path[:-3],
                "text dev_classification_interface set InternetGatewayDevice.XANDevice.1.WANConnectionDevice.1",
                "int queue_shaping_rate set -1", "int queue_shaping_rate set 2097152", "obj dev_obj_queue del")
        lines, sent = self.calls(p, "@locate 3 0 0 0\n" + "\n".join(rows) + "\n", code=1)
        # Twice the line rate: a share qos-0 refuses, a wrong value.
        self.assertEqual(self.sets(sent), [("set", "qos-0:cos_min", "3_200"), ("set", "qos-0:del_cos", "3")])
        # Paths that name no interface are wrong values too.
        self.assertEqual([l.split(" ")[2] for l in lines if l.startswith(("dev_", "queue_"))],
                         ["-2", "-2", "-1", "-2", "-1"])

    def test_queue_values_as_read(self):
        # Each value sent back as it reads deletes and adds no mapping, writes
        # no share and queues no apply, also in the check of values: the
        # interfaces of a mapping whose rule and CoS differ (rewritten, it
        # would carry the CoS in both), the empty path of an interface that
        # has none (no wrong value), the shares, and on an Ethernet line
        # the burst size, whose bytes come from another rate than the
        # percent's (written back, a max of 100 would store 95).
        path = "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d"
        maps = ((4, "bridge_vlan-0", "wan-0", 2, 2), (6, "wan-1", "wan-0", 5, 3), (8, "eth-0", "wan-0", 1, 1))
        for l2type, burst, changed in (("dsl", 65536, "3_25"), ("eth", 12500000, "3_47")):
            wan0 = path % (1 if l2type == "dsl" else 2, 1)  # an Ethernet connection is under WANDevice 2
            p = self.gateway([answer("wan_vlan-0:port_speed", "100")], cos=((3, 10, 100 if l2type == "eth" else 50),),
                             maps=maps, l2type=l2type)
            same = [(2, "text", "dev_classification_interface", "InternetGatewayDevice.Layer2Bridging.Bridge.1"),
                    (2, "text", "dev_queue_interface", wan0),
                    (5, "text", "dev_classification_interface", path % (1, 2)),
                    (3, "text", "dev_queue_interface", wan0), (1, "text", "dev_classification_interface", "''"),
                    (3, "int", "queue_shaping_rate", "10"),
                    (3, "int", "queue_shapingburst_size", str(burst))]
            script = "".join("@locate %d 0 0 0\n%s %s set %s\n" % c for c in same) + "role dev_apply_cmd\n"
            for probe in ("@probe on\n", ""):
                lines, sent = self.calls(p, probe + script)
                self.assertEqual([l.split(" value")[0] for l in lines if l.startswith(("dev_c", "dev_q", "queue_"))],
                                 ["%s = 0" % c[2] for c in same], (l2type, probe))
                self.assertEqual(self.sets(sent), [], (l2type, probe))
            # Another size is written as before (a quarter of 1024 kbit/s;
            # half of 100 Mbit/s counted in units of 1024).
            _, sent = self.calls(p, "@locate 3 0 0 0\nint queue_shapingburst_size set %d\n" % (burst // 2))
            self.assertEqual(self.sets(sent), [("set", "qos-0:cos_max", changed)], l2type)

    def test_line_rate(self):
        # 50000000 bit/s on 24000 kbit/s is 203 percent, never a wrapped value.
        p = self.gateway(rate="24000")
        _, sent = self.calls(p, "@locate 3 0 0 0\nint queue_shaping_rate set 50000000\n")
        self.assertEqual(self.sets(sent), [("set", "qos-0:cos_min", "3_203")])
        # Without the current rate, the DSL manager's uplink is queried.
        p = self.gateway([{"key": "dsl-0:uplink", "items": [["dsl-0:uplink.rate", "1024"]]}], rate=None)
        _, sent = self.calls(p, "@locate 3 0 0 0\nint queue_shaping_rate set 1048576\n")
        self.assertIn(("query", "dsl-0:uplink", ""), sent)
        self.assertEqual(self.sets(sent), [("set", "qos-0:cos_min", "3_100")])

    def test_queue_add(self):
        # The first CoS of an empty list is numbered 1.
        p = self.peer([{"key": "qos-0:cos", "items": [], "times": 1},
                       {"key": "qos-0:cos", "items": [["qos-0:cos0", "1"], ["qos-0:name0", "CoS1"]]}])
        lines, sent = self.calls(p, "obj dev_obj_queue add\n")
        self.assertIn("dev_obj_queue = 0 number = 1", lines)
        self.assertEqual(self.sets(sent), [("set", "qos-0:add_cos", "CoS1_10_10")])


def run_parallel(workers=3):
    """Every case on a thread of a small pool: each talks to peers and a
    device root of its own, and most of its time is spent waiting."""
    def flat(suite):
        for t in suite:
            yield from (flat(t) if isinstance(t, unittest.TestSuite) else [t])
    cases = list(flat(unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])))
    lock = threading.Lock()

    def one(case):
        result = unittest.TestResult()
        started = time.monotonic()
        case.run(result)
        bad = result.failures + result.errors
        with lock:
            print("%s ... %s (%.1f s)" % (case.id(), "FAIL" if bad else "ok", time.monotonic() - started), flush=True)
        return bad

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        bad = [b for found in pool.map(one, cases) for b in found]
    for case, trace in bad:
        print("=" * 70 + "\n" + case.id() + "\n" + trace)
    print("Ran %d tests, %d failed" % (len(cases), len(bad)))
    return 1 if bad else 0



def answer_items(key, value, items, times=None):
    """A rule answering key asked with value ("\0" for none) with items."""
    rule = {"key": key, "value": value, "items": items}
    if times is not None:
        rule["times"] = times
    return rule


def counter(ifname, name, text, times=None):
    key = "conn-0:net_dev_stats:" + name
    return answer_items(key, ifname, [[key, text]], times)


# wan-0 PPPoE, wan-1 DHCP, wan-2 static on the DSL WANDevice; wan-3 DHCP
# over a wan_vlan entity on the Ethernet one.
WAN_IF = [(0, "dsl", "pppoe", "1", {"pvc": "pvc-0", "rfc2684": "rfc2684-0", "pppox": "pppox-0"}),
          (1, "dsl", "dhcp", "1", {"pvc": "pvc-1", "rfc2684": "rfc2684-1", "dhcpc": "dhcpc-1"}),
          (2, "dsl", "static", "1", {"pvc": "pvc-2", "rfc2684": "rfc2684-2", "static": "static-2"}),
          (3, "eth", "dhcp", "1", {"wan_vlan": "wan_vlan-3", "dhcpc": "dhcpc-3"})]


def results(out):
    """name -> the rest of its result line, the last call of each name."""
    found = {}
    for line in out.splitlines():
        if " = " in line and not line.startswith(("source ", "response ")):
            name, rest = line.split(" = ", 1)
            found[name] = rest
    return found


class WanInterface(PeerCase):

    def test_link_settings(self):
        p = self.peer(wan_rules(WAN_IF[:1], extra=[
            answer_items("pvc-0:vpi", "\0", [["pvc-0:vpi", "8"]]), answer_items("pvc-0:vci", "\0", [["pvc-0:vci", "35"]]),
            answer_items("pvc-0:traffic_class", "\0", [["pvc-0:traffic_class", "UBR"]], times=1),
            answer_items("pvc-0:traffic_class", "\0", [["pvc-0:traffic_class", "VBR_RT"]], times=1),
            answer_items("pvc-0:traffic_class", "\0", [["pvc-0:traffic_class", "XYZ"]], times=1),
            answer_items("rfc2684-0:encaps", "\0", [["rfc2684-0:encaps", "llc"]])]))
        out = p.run("@locate 1 1 0 0\ntext dev_WANLinkCfg_DestAddress set 8/36\ntext dev_WANLinkCfg_DestAddress set 8/35\n"
                    "text dev_WANLinkCfg_DestAddress get\ntext dev_WANLinkCfg_DestAddress noti\n"
                    "text dev_WANLinkCfg_ATMQoS set VBR-nrt\ntext dev_WANLinkCfg_ATMQoS get\n"
                    "text dev_WANLinkCfg_ATMQoS get\ntext dev_WANLinkCfg_ATMEncapsulation set llc\n"
                    "text dev_WANLinkCfg_ATMEncapsulation set VCMUX\n"
                    "text dev_WANLinkCfg_ATMEncapsulation get\nint dev_WANLinkCfg_VLANID set 4094\n")
        lines = out.splitlines()
        # A change asks for the restart; the value as stored changes nothing.
        self.assertEqual([l for l in lines if l.startswith(("dev_WANLinkCfg_DestAddress = ",
                                                            "dev_WANLinkCfg_ATMEncapsulation = ")) and "value" not in l],
                         ["dev_WANLinkCfg_DestAddress = 1", "dev_WANLinkCfg_DestAddress = 0",
                          "dev_WANLinkCfg_DestAddress = 0",  # the noti
                          "dev_WANLinkCfg_ATMEncapsulation = 0", "dev_WANLinkCfg_ATMEncapsulation = 1"])
        self.assertIn('dev_WANLinkCfg_DestAddress = 0 value = "8/35"', lines)
        self.assertIn("source pvc-0 settings/vpi", lines)
        self.assertIn("source pvc-0 settings/vci", lines)
        self.assertEqual([l for l in lines if l.startswith("dev_WANLinkCfg_ATMQoS = 0")],
                         ['dev_WANLinkCfg_ATMQoS = 0 value = "VBR-rt"', 'dev_WANLinkCfg_ATMQoS = 0 value = "XYZ"'])
        self.assertIn('dev_WANLinkCfg_ATMEncapsulation = 0 value = "llc"', lines)
        d = p.datagrams()
        sets = [m["items"] for m in d if any(i[0] == "set" for i in m["items"])]
        self.assertEqual(sets, [wrapped("set", "pvc-0", "pvc-0:vpi", "8"), wrapped("set", "pvc-0", "pvc-0:vci", "36"),
                                wrapped("set", "pvc-0", "pvc-0:traffic_class", "VBR_NRT"),
                                wrapped("set", "rfc2684-0", "rfc2684-0:encaps", "VCMUX"),
                                wrapped("set", "pvc-0", "pvc-0:vlanid", "4094")])
        # Refused before any request.
        q = self.peer(wan_rules(WAN_IF[:1]))
        bad = ["8/3a", "835", "8:35", "/35", "8/", "256/35", "8/65536", "-1/35"]
        out = q.run("@locate 1 1 0 0\n" + "".join("text dev_WANLinkCfg_DestAddress set %s\n" % v for v in bad) +
                    "text dev_WANLinkCfg_ATMQoS set vbr-nrt\ntext dev_WANLinkCfg_ATMEncapsulation set AAL5\n"
                    "int dev_WANLinkCfg_VLANID set 4095\nint dev_WANLinkCfg_VLANID set 4294967295\n", code=1)
        self.assertEqual(out.count("dev_WANLinkCfg_DestAddress = -2"), len(bad), out)
        self.assertIn("dev_WANLinkCfg_ATMQoS = -1", out)
        self.assertIn("dev_WANLinkCfg_ATMEncapsulation = -1", out)
        self.assertEqual(out.count("dev_WANLinkCfg_VLANID = -2"), 2, out)
        self.assertEqual([m for m in q.datagrams() if any(i[0] == "set" for i in m["items"])], [])
        # The Ethernet WANDevice has no ATM link: 0 and nothing sent.
        e = self.peer(wan_rules(WAN_IF))
        names = ["dev_WANLinkCfg_DestAddress", "dev_WANLinkCfg_ATMQoS", "dev_WANLinkCfg_ATMEncapsulation"]
        ints = ["dev_WANLinkCfg_ATMPeakCellRate", "dev_WANLinkCfg_ATMSustCellRate", "dev_WANLinkCfg_ATMMaxBurstSize",
                "dev_WANLinkCfg_VLANID"]
        script = "@locate 2 1 0 0\n"
        for op, v in (("get", ""), ("set", "8/35"), ("noti", "")):
            script += "".join("text %s %s %s\n" % (n, op, v) for n in names)
            script += "".join("int %s %s 5\n" % (n, op) for n in ints)
        out = e.run(script)
        self.assertEqual(out.count(" = 0"), 21, out)
        self.assertNotIn("source", out)
        self.assertEqual(e.datagrams(), [])

    def test_dsl_standard_and_tones(self):
        modes = [("G.DMT", "G.992.1_Annex_A"), ("T1.413", "T1.413"), ("G.lite", "G.992.2"),
                 ("RE-ADSL2", "G.992.3_Annex_L"), ("ADSL2+", "G.992.5_Annex_A"),
                 ("ADSL2+ AnnexM EU-32", "G.992.3_Annex_M"), ("ADSL2", "G.992.3_Annex_A"),
                 ("AnnexI", "G.992.3_Annex_I"), ("VDSL2", "G.993.2_Annex_B"), ("N/A", "")]
        snr = [str((i * 7) % 97) for i in range(512)]
        rules = [answer_items("dsl-0:status", "\0", [["dsl-0:status.mode", m]], times=1) for m, _ in modes]
        rules += [answer_items("dsl-0:HLINpsds", "\0", [["dsl-0:HLINpsds", "1,2"], ["dsl-0:HLINpsds", "3,4"]]),
                  answer_items("dsl-0:SNRpsds", "\0", [["dsl-0:SNRpsds", v] for v in snr]),
                  answer_items("dsl-0:QLNpsds", "\0", [["dsl-0:QLNpsds", "1"], ["dsl-0:QLNpsds", ""],
                                                 ["dsl-0:QLNpsds", "3"]]),
                  answer_items("dsl-0:BITSpsds", "\0", [], times=1)]
        p = self.peer(rules)
        out = p.run("text dev_DSLStandardUsed get\n" * len(modes) + "text dev_HLINpsds get\n"
                    "text dev_SNRpsds get\ntext dev_QLNpsds get\ntext dev_BITSpsds get\n"
                    "text dev_DSLStandardUsed set G.DMT\n", code=1)
        got = [l for l in out.splitlines() if l.startswith("dev_DSLStandardUsed = 0 value")]
        self.assertEqual(got, ['dev_DSLStandardUsed = 0 value = "%s"' % s for _, s in modes])
        r = results(out)
        self.assertEqual(r["dev_HLINpsds"], '0 value = "1,2,3,4"')
        self.assertEqual(r["dev_SNRpsds"], '0 value = "%s"' % ",".join(snr))
        self.assertEqual(r["dev_QLNpsds"], '0 value = "1"')  # an empty value ends the list
        self.assertEqual(r["dev_BITSpsds"], "-1 value = \"\"")
        self.assertEqual(r["dev_DSLStandardUsed"], "-1")
        self.assertEqual(p.datagrams()[0]["items"], [["query", "dsl-0:status", "\0"]])

    def test_counters(self):
        ifaces = [answer_items("rfc2684-%d:iface" % n, "\0", [["rfc2684-%d:iface" % n, "nas%d" % n]]) for n in range(3)]
        ifaces.append(answer_items("wan_vlan-3:iface", "\0", [["wan_vlan-3:iface", "eth0.10"]]))
        rules = ifaces + [
            counter("nas0", "snd_byt", "100"), counter("nas1", "snd_byt", "250"), counter("nas2", "snd_byt", ""),
            counter("nas0", "rcv_byt", "3000000000", times=1), counter("nas1", "rcv_byt", "2000000000", times=1),
            counter("nas0", "rcv_byt", "4294967295", times=1), counter("nas0", "rcv_byt", "4294967296", times=1),
            counter("nas0", "rcv_byt", "5000000000", times=1), counter("nas0", "rcv_byt", "12x", times=1),
            counter("wl0.2", "errors_tx_packets", "7"), counter("eth0.10", "total_tx_packets", "11"),
            answer_items("eth-0:name", "\0", [["eth-0:name", "eth0"]]), counter("eth0", "rcv_pkt", "4000000000"),
            answer_items("wireless_ap-1:ifname", "\0", [["wireless_ap-1:ifname", "wl0.1"]]),
            counter("wl0.1", "snd_byt", "9"), counter("eth0.10", "snd_byt", "77")]
        p = self.peer(wan_rules(WAN_IF, extra=rules))
        # WANDevice 2's one connection device is number 4 (wan-3), not 1.
        out = p.run("@locate 2 0 0 0\nint dev_WANCommon_If_TotalBytesSent get\n"
                    "@locate 1 0 0 0\nint dev_WANCommon_If_TotalBytesSent get\n"
                    "int dev_WANCommon_If_TotalBytesRcvd get\n"
                    "@locate 1 1 0 0\n" + "int dev_down_wan_stat get\n" * 4 +
                    "@locate 2 4 0 0\nint dev_EthTotalPktTx get\n"
                    "@locate 1 3 0 0\nint dev_WLANErrorsPktTx get\n"
                    "@locate 1 1 0 0\nint dev_LANEthStats_PacketsReceived get\n"
                    "@locate 1 2 0 0\nint dev_WLAN_TotalBytesSent get\n", code=1)
        lines = out.splitlines()
        self.assertIn("dev_WANCommon_If_TotalBytesSent = 0 value = 77 unsigned = 77", lines)
        self.assertIn("dev_WANCommon_If_TotalBytesSent = 0 value = 350 unsigned = 350", lines)
        self.assertIn("dev_WANCommon_If_TotalBytesRcvd = 0 value = 705032704 unsigned = 705032704", lines)
        downs = [l.split("unsigned = ")[-1] if l.startswith("dev_down_wan_stat = 0 ") else "fail" for l in lines
                 if l.startswith("dev_down_wan_stat")]
        self.assertEqual(downs, ["4294967295", "0", "705032704", "fail"])
        r = results(out)
        self.assertTrue(r["dev_EthTotalPktTx"].startswith("0 value = 11 "), out)
        self.assertTrue(r["dev_WLANErrorsPktTx"].startswith("0 value = 7 "), out)
        self.assertTrue(r["dev_LANEthStats_PacketsReceived"].endswith("unsigned = 4000000000"), out)
        self.assertTrue(r["dev_WLAN_TotalBytesSent"].startswith("0 value = 9 "), out)
        asked = [(i[1], i[2]) for m in p.datagrams() for i in m["items"] if i[1].startswith("conn-0:")]
        self.assertIn(("conn-0:net_dev_stats:errors_tx_packets", "wl0.2"), asked)
        self.assertIn(("conn-0:net_dev_stats:total_tx_packets", "eth0.10"), asked)
        self.assertIn(("conn-0:net_dev_stats:rcv_pkt", "eth0"), asked)
        self.assertNotIn("bridge_vlan", json.dumps(p.datagrams()))
        # Access point 5 fails without a request; every counter refuses writes.
        q = self.peer([])
        out = q.run("@locate 1 5 0 0\nint dev_WLANErrorsPktTx get\n@locate 1 1 0 0\n"
                    "int dev_WLANErrorsPktTx set 1\nint dev_EthTotalPktTx set 1\n"
                    "int dev_LANEthStats_BytesReceived set 1\nint dev_WLAN_TotalBytesSent set 1\n"
                    "int dev_down_wan_stat set 1\n", code=1)
        self.assertEqual(out.count(" = -1 "), 6, out)
        self.assertEqual(q.datagrams(), [])

    def test_connection_settings(self):
        rules = [answer_items("pppox-0:state", "\0", [["pppox-0:state.status", "0"]]),
                 answer_items("pppox-0:settings", "\0", [["pppox-0:settings.lcp_echo_interval", "60"]]),
                 answer_items("wan-0:ExternalIPAddress", "\0", [["wan-0:ExternalIPAddress", "N/A"]])]
        p = self.peer(wan_rules(WAN_IF, extra=rules))
        out = p.run("@locate 1 2 0 0\nint dev_WANPPP_MaxMRUSize get\nint dev_WANPPP_MaxMRUSize set 1400\n"
                    "int dev_WANPPP_MaxMRUSize noti\n"
                    "@locate 1 1 0 0\nint dev_WANPPP_MaxMRUSize set 4294967295\nint dev_WANPPP_MaxMRUSize set 0\n"
                    "int dev_WANPPP_MaxMTUSize set 1541\nint dev_WANPPP_CurrentMRUSize set 0\n"
                    "text dev_WANConnDev_ExternalIPAddr set 192.168.2.300\n"
                    "text dev_WANConnectionDev_SubnetMask set 255.0.255.0\n"
                    "text dev_WANConnDev_DefaultGateway set 10.0.0\n"
                    "text dev_WANConnDev_ExternalIPAddr set 192.168.2.30\ntext dev_WANConnDev_ExternalIPAddr set N/A\n"
                    "@locate 1 3 0 0\ntext dev_WANConnDev_ExternalIPAddr set 192.168.2.300\n", code=1)
        self.assertEqual(out.count("dev_WANPPP_MaxMRUSize = -1"), 3, out)
        # Without a static entity the address as it reads is taken, another
        # one refused as a value.
        self.assertEqual(out.count(" = -2"), 9, out)
        self.assertEqual([l for l in out.splitlines() if l.startswith("dev_WANConnDev_ExternalIPAddr = ")],
                         ["dev_WANConnDev_ExternalIPAddr = %s" % rc for rc in ("-2", "-2", "0", "-2")], out)
        self.assertEqual([m for m in p.datagrams() if any(i[0] == "set" for i in m["items"])], [])
        secret = "s3cr3t-pw"
        out = p.run("@locate 1 1 0 0\nint dev_WANPPPConn_PPPLCPEcho set 30\nint dev_WANPPPConn_PPPLCPEcho get\n"
                    "text dev_WANPPPConn_Password set %s\ntext dev_WANPPPConn_Password set %s\n"
                    "text dev_WANPPPConn_Password get\ntext dev_WANPPPConn_Password noti\n"
                    "text dev_WANPPPConn_RemoteIPAddress get\ntext dev_WANPPPConn_RemoteIPAddress noti\n"
                    "text dev_WANConnDev_ExternalIPAddr get\ntext dev_WANConnDev_ExternalIPAddr noti\n"
                    "int dev_WANX_Enable set 1\nint dev_WANX_Enable set 0\n"
                    "int dev_WANIP_MaxMTUSize get\nint dev_WANX_DNSEnabled get\n"
                    "@locate 1 3 0 0\ntext dev_WANIPConn_LastConnError get\n"
                    "text dev_WANConnDev_ExternalIPAddr set 192.168.2.30\n"
                    "@end_session\n" % (secret, secret))
        self.assertNotIn(secret, out)
        r = results(out)
        self.assertTrue(r["dev_WANPPPConn_PPPLCPEcho"].startswith("0 value = 60 "), out)
        self.assertEqual(r["dev_WANPPPConn_Password"], "0")  # the noti, last
        self.assertIn('dev_WANPPPConn_Password = 0 value = ""', out)
        self.assertIn('dev_WANPPPConn_RemoteIPAddress = 0 value = ""', out)
        self.assertIn('dev_WANConnDev_ExternalIPAddr = 0 value = "N/A"', out)
        self.assertIn('dev_WANIPConn_LastConnError = 0 value = ""', out)
        # Enable as it reads changes nothing; another asks for the restart.
        self.assertIn("dev_WANX_Enable = 0 value = 1 unsigned = 1", out)
        self.assertIn("dev_WANX_Enable = 1 value = 0 unsigned = 0", out)
        self.assertTrue(r["dev_WANIP_MaxMTUSize"].startswith("0 value = 1500 "))
        self.assertTrue(r["dev_WANX_DNSEnabled"].startswith("0 value = 1 "))
        sources = [l for l in out.splitlines() if l.startswith("source ")]
        self.assertEqual(sources, ["source pppox-0 settings/password", "source wan-0 EVT_IP_ASSIGNED",
                                   "source wan-0 EVT_IP_RELEASED", "source wan-0 EVT_IP_ASSIGNED",
                                   "source wan-0 EVT_IP_RELEASED"])
        d = after_lookups(p.datagrams())
        lcp = d.index(("set", "pppox-0:lcp_echo_interval", "30"))
        self.assertEqual(d[lcp + 1], ("command", "pppox-0:apply", ""))
        self.assertEqual(d.count(("set", "pppox-0:password", secret)), 2)
        self.assertEqual([x for x in d if x == ("command", "pppox-0:apply", "")], [d[lcp + 1]] * 2)
        self.assertIn(("set", "wan-0:enabled", "0"), d)
        self.assertNotIn(("set", "wan-0:enabled", "1"), d)
        self.assertIn(("set", "static-2:ip", "192.168.2.30"), d)
        # The queued apply comes once, after the session's save.
        self.assertGreater(len(d) - 1 - d[::-1].index(("command", "pppox-0:apply", "")), lcp + 1)
        # The sizes' range ends at 1540: that is taken, one more refused.
        # The IP connection's fixed MTU takes only itself.
        start = len(p.datagrams())
        out = p.run("@locate 1 1 0 0\nint dev_WANPPP_MaxMRUSize set 1540\nint dev_WANPPP_MaxMRUSize set 1541\n"
                    "int dev_WANIP_MaxMTUSize set 1500\nint dev_WANIP_MaxMTUSize set 1400\n"
                    "int dev_WANIP_MaxMTUSize set 99999\n", code=1)
        self.assertEqual([l.split(" value")[0] for l in out.splitlines() if " = " in l],
                         ["dev_WANPPP_MaxMRUSize = 0", "dev_WANPPP_MaxMRUSize = -2",
                          "dev_WANIP_MaxMTUSize = 0", "dev_WANIP_MaxMTUSize = -2", "dev_WANIP_MaxMTUSize = -2"])
        sizes = [x for x in after_lookups(p.datagrams()[start:]) if x[0] == "set"]
        self.assertEqual(sizes, [("set", "pppox-0:mru", "1540")])


PING_FILE = "var/asd/ipping_diagnostic.conf"
PING_SETTINGS = answer_items("diagnostic-0:settings", "\0", [
    ["diagnostic-0:settings.iface", "192.168.1.1#InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.1"],
    ["diagnostic-0:settings.host", "gw.example"], ["diagnostic-0:settings.count", "3"],
    ["diagnostic-0:settings.blocksize", "64"], ["diagnostic-0:settings.firstpingrespTO", "7"],
    ["diagnostic-0:settings.totalpingrespTO", "2"], ["diagnostic-0:settings.DSCP", "10"]])
PING_COUNTERS = ["SuccessCount", "FailureCount", "AverageResponseTime", "MaximumResponseTime", "MinimumResponseTime"]


def sets_of(d):
    return [x for x in plain(d) if x[0] == "set"]


class PingDiagnostics(PeerCase):

    def test_result_record(self):
        whole = lambda *w: struct.pack(">6i", *w) + bytes(328)
        cases = [(whole(1, 4, 0, 12, 20, 5), "Complete", [4, 0, 12, 20, 5]),
                 (whole(0, 4, 1, 12, 20, 5), "Error_CannotResolveHostName", [0] * 5),
                 (whole(-1, 0, 3, 0, 0, 0), "Error_Other", [0] * 5),
                 (whole(-2, 0, 0, 0, 0, 0), "Error_Internal", [0] * 5),
                 (whole(7, 1, 0, 1, 1, 1), "", [0] * 5),
                 (whole(1, 4, 0, 12, 20, 5)[:100], "Complete", [0] * 5),  # cut short: no counters
                 (b"\0\0\0", "None", [0] * 5),
                 (None, "None", [0] * 5)]
        p = self.peer()
        script = "text dev_IPPing_DiagnosticsState get\n" + "".join("int dev_IPPing_%s get\n" % c for c in PING_COUNTERS)
        path = os.path.join(p.root, PING_FILE)
        os.makedirs(os.path.dirname(path))
        for data, state, counters in cases:
            with self.subTest(state=state, size=len(data or b"")):
                if data is None:
                    os.unlink(path)
                else:
                    put_file(p.root, PING_FILE, data)
                out = p.run(script)
                self.assertIn('dev_IPPing_DiagnosticsState = 0 value = "%s"' % state, out)
                self.assertIn("The IPPing DiagnosticsState is %s." % state, out)
                r = results(out)
                self.assertEqual([int(r["dev_IPPing_" + c].split()[3]) for c in PING_COUNTERS], counters, out)
        # Results refuse writes; any state but "Requested" changes nothing.
        put_file(p.root, PING_FILE, whole(1, 4, 0, 12, 20, 5))
        out = p.run("".join("int dev_IPPing_%s set 1\n" % c for c in PING_COUNTERS) +
                    "text dev_IPPing_DiagnosticsState set Complete\n@end_session\n", code=1)
        self.assertEqual(out.count(" = -1"), 5, out)
        self.assertIn("IPPing SuccessCount is unwritable.", out)
        self.assertIn("Call dev_IPPing_DiagnosticsState success", out)
        self.assertTrue(os.path.exists(path))
        self.assertEqual([x for x in plain(p.datagrams()) if not x[1].startswith("cfgmgr-0:")], [])
        # "Requested" is kept and written last: under the check, and when
        # the request fails elsewhere (done 0), the last result stays.
        state, done = "text dev_IPPing_DiagnosticsState ", "int dev_IPPing_DiagnosticsState done "
        out = p.run("@probe on\n" + state + "set Requested\n" + done + "1\n" + done + "0\n@probe off\n" +
                    state + "set Requested\n" + done + "0\n" + done + "1\n" + state + "get\n")
        self.assertEqual(out.count("dev_IPPing_DiagnosticsState = 5"), 2, out)
        self.assertIn('dev_IPPing_DiagnosticsState = 0 value = "Complete"', out)
        self.assertTrue(os.path.exists(path))
        self.assertEqual([x for x in plain(p.datagrams()) if "ping" in x[1]], [])
        # Written, it removes the last record and queues one ping for the session's end.
        out = p.run(state + "set Requested\n" + done + "1\n" + state + "get\n" + state + "set Requested\n" +
                    done + "1\n" + state + "noti\n@end_session\n")
        self.assertFalse(os.path.exists(path))
        self.assertIn('dev_IPPing_DiagnosticsState = 0 value = "None"', out)
        self.assertNotIn("source", out)
        self.assertEqual([x for x in plain(p.datagrams()) if x[0] == "command" and "ping" in x[1]],
                         [("command", "diagnostic-0:ping", "")])

    def test_settings(self):
        lan = [{"key": "lan-0:settings", "items": [["lan-0:settings.type", "static"],
                                                   ["lan-0:settings.static", "static-0"]]},
               answer_items("static-0:settings", "\0", [["static-0:settings.ip", "192.168.1.1"]])]
        wan = wan_rules(WAN_IF, extra=[answer_items("wan-3:ExternalIPAddress", "\0",
                                                    [["wan-3:ExternalIPAddress", "10.3.0.2"]])])
        p = self.peer([PING_SETTINGS] + lan + wan)
        lan_path = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.1"
        wan_path = "InternetGatewayDevice.WANDevice.2.WANConnectionDevice.4.WANIPConnection.1"
        out = p.run("text dev_IPPing_Host get\nint dev_IPPing_NumberOfRepetitions get\nint dev_IPPing_Timeout get\n"
                    "int dev_IPPing_DataBlockSize get\nint dev_IPPing_DSCP get\ntext dev_IPPing_Interface get\n"
                    "text dev_IPPing_Host set gw.example\ntext dev_IPPing_Host set gw-2.example\nint dev_IPPing_NumberOfRepetitions set 1\n"
                    "int dev_IPPing_Timeout set 2500\nint dev_IPPing_Timeout set 999\n"
                    "int dev_IPPing_DataBlockSize set 65535\nint dev_IPPing_DSCP set 63\n"
                    "text dev_IPPing_Interface set %s\ntext dev_IPPing_Interface set %s\n"
                    "text dev_IPPing_Interface set ''\ntext dev_IPPing_Host noti\n" % (lan_path, wan_path))
        self.assertIn('dev_IPPing_Host = 0 value = "gw.example"', out)
        self.assertIn("dev_IPPing_NumberOfRepetitions = 0 value = 3 ", out)
        self.assertIn("dev_IPPing_Timeout = 0 value = 2000 ", out)
        self.assertIn("dev_IPPing_DataBlockSize = 0 value = 64 ", out)
        self.assertIn("dev_IPPing_DSCP = 0 value = 10 ", out)
        self.assertIn('dev_IPPing_Interface = 0 value = "%s"' % lan_path, out)
        self.assertNotIn("source", out)
        # The host and the LAN path as they read are not written again.
        d = p.datagrams()
        self.assertEqual(sets_of(d), [
            ("set", "diagnostic-0:host", "gw-2.example"), ("set", "diagnostic-0:count", "1"),
            ("set", "diagnostic-0:totalpingrespTO", "2"), ("set", "diagnostic-0:totalpingrespTO", "0"),
            ("set", "diagnostic-0:blocksize", "65535"), ("set", "diagnostic-0:DSCP", "63"),
            ("set", "diagnostic-0:iface", "10.3.0.2#" + wan_path), ("set", "diagnostic-0:iface", "")])
        self.assertTrue(all(m["items"][0][1] == "cfgmgr-0:begin_transaction" for m in d if
                            any(i[0] == "set" for i in m["items"])))
        # A LAN path's address is its LANDevice's: IPInterface.1 of LANDevice 2 is lan-1's.
        lan2 = [{"key": "lan-1:settings", "items": [["lan-1:settings.type", "static"],
                                                    ["lan-1:settings.static", "static-1"]]},
                answer_items("static-1:settings", "\0", [["static-1:settings.ip", "192.168.2.1"]])]
        r = self.peer(lan + lan2)
        lan2_path = "InternetGatewayDevice.LANDevice.2.LANHostConfigManagement.IPInterface.1"
        r.run("text dev_IPPing_Interface set %s\ntext dev_IPPing_Interface set %s\n" % (lan_path, lan2_path))
        self.assertEqual(sets_of(r.datagrams()), [("set", "diagnostic-0:iface", "192.168.1.1#" + lan_path),
                                                  ("set", "diagnostic-0:iface", "192.168.2.1#" + lan2_path)])
        # The same WAN path is written again when the connection's address
        # changed since (a reconnect): the ping leaves from the new one.
        for kept, sets in (("10.3.0.1", [("set", "diagnostic-0:iface", "10.3.0.2#" + wan_path)]), ("10.3.0.2", [])):
            w = self.peer([answer_items("diagnostic-0:settings", "\0",
                                        [["diagnostic-0:settings.iface", kept + "#" + wan_path]])] + wan)
            self.assertIn("dev_IPPing_Interface = 0", w.run("text dev_IPPing_Interface set %s\n" % wan_path))
            self.assertEqual(sets_of(w.datagrams()), sets, kept)
        # Values the ping program would take as options, and out of range.
        q = self.peer([PING_SETTINGS] + lan)
        bad_hosts = ["-f", "-c9999", "a b", "h;id", "h$(id)", "x" * 256]
        bad_ints = [("NumberOfRepetitions", 0), ("NumberOfRepetitions", -1), ("DataBlockSize", 0),
                    ("DataBlockSize", 65536), ("DSCP", 64), ("DSCP", -1)]
        out = q.run("".join("text dev_IPPing_Host set %s\n" % h.replace(" ", "\\x20") for h in bad_hosts) +
                    "".join("int dev_IPPing_%s set %d\n" % b for b in bad_ints) +
                    "text dev_IPPing_Interface set InternetGatewayDevice.Layer3Forwarding.Forwarding.1\n"
                    "text dev_IPPing_Interface set InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.0\n"
                    "text dev_IPPing_Interface set InternetGatewayDevice.Time.NTPServer1\n"
                    "text dev_IPPing_Interface set Device.LANDevice.1.LANHostConfigManagement.IPInterface.1\n"
                    "text dev_IPPing_Interface set InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1\n",
                    code=1)
        self.assertEqual(out.count(" = -2"), len(bad_hosts) + len(bad_ints), out)
        self.assertEqual(out.count("dev_IPPing_Interface = -1"), 5, out)
        self.assertEqual(sets_of(q.datagrams()), [])
        # A value as it reads is taken back without a write: 0 of an empty
        # setting (a stored count refuses it, above), the time-out in
        # milliseconds.
        z = self.peer([answer_items("diagnostic-0:settings", "\0", [["diagnostic-0:settings.host", "h"],
                                                                    ["diagnostic-0:settings.count", ""],
                                                                    ["diagnostic-0:settings.DSCP", ""],
                                                                    ["diagnostic-0:settings.totalpingrespTO", "3"]])])
        names = ("NumberOfRepetitions", "DataBlockSize", "DSCP")
        out = z.run("".join("int dev_IPPing_%s get\nint dev_IPPing_%s set 0\n" % (n, n) for n in names) +
                    "int dev_IPPing_Timeout set 3000\n")
        for n in names:
            self.assertEqual(out.count("dev_IPPing_%s = 0 value = 0 " % n), 2, out)
        self.assertIn("dev_IPPing_Timeout = 0 value = 3000 ", out)
        self.assertEqual(sets_of(z.datagrams()), [])
        # A reply without items fails the gets.
        e = self.peer()
        out = e.run("text dev_IPPing_Host get\nint dev_IPPing_DSCP get\ntext dev_IPPing_Interface get\n", code=1)
        self.assertEqual(out.count(" = -1"), 3, out)
        self.assertIn("@@@ dev_IPPing_Host Get failed", out)


TR143_TIMES = ["ROMTime", "BOMTime", "EOMTime", "TCPOpenRequestTime", "TCPOpenResponseTime"]


def tr143(key, value):
    return answer_items("tr143-0:" + key, "\0", [["tr143-0:" + key, value]])


class Tr143Diagnostics(PeerCase):

    def test_values_as_read(self):
        # A test's settings as they read are written nowhere and queue no apply.
        # The path's interface is compared too: the same path whose
        # interface reads otherwise is written again.
        for ifname, sets in (("br0.1", []), ("eth9", [("set", "tr143-0:Upload.InterfaceParamPath", "br0.1"),
                                                      ("set", "tr143-0:Upload.Interface", "br0.1")])):
            p = self.peer([tr143("Download.URL", "http://x/f"), tr143("Download.DSCP", "5"),
                           tr143("Upload.EthernetPriority", ""), tr143("Upload.InterfaceParamPath", "br0.1"),
                           tr143("Upload.Interface", ifname)])
            out = p.run("text dev_tr143_DownURL set http://x/f\nint dev_tr143_DownDSCP set 5\n"
                        "int dev_tr143_UpEthernetPriority set 0\ntext dev_tr143_UpInterface set br0.1\n"
                        "role dev_apply_cmd\n")
            self.assertEqual(re.findall(r"(dev_tr143_\w+ = -?\d+)", out),
                             ["dev_tr143_%s = 0" % n for n in ("DownURL", "DownDSCP", "UpEthernetPriority",
                                                               "UpInterface")], out)
            self.assertEqual([x for x in plain(p.datagrams()) if x[0] in ("set", "command")], sets, ifname)

    def test_limits_under_the_check(self):
        # The check of values judges DSCP, Ethernet priority and the URL's
        # length by tr143-0's own limits, and asks it nothing.
        p = self.peer()
        script, want = "@probe on\n", []
        for op in ("Down", "Up"):
            for kind, name, refused, taken in (("int", "DSCP", "64", "63"), ("int", "EthernetPriority", "8", "7"),
                                               ("text", "URL", "http://x/" + "a" * 119, "http://x/" + "a" * 118)):
                fn = "dev_tr143_%s%s" % (op, name)
                script += "%s %s set %s\n%s %s set %s\n" % (kind, fn, refused, kind, fn, taken)
                want += ["%s = -2" % fn, "%s = 0" % fn]
        out = p.run(script + "@probe off\n", code=1)
        self.assertEqual([re.sub(r" value = .*", "", l) for l in out.splitlines() if l.startswith("dev_tr143_")],
                         want, out)
        self.assertEqual(p.datagrams(), [])

    def test_parameters(self):
        p = self.peer([tr143("Download.DiagnosticsState", ""), tr143("Upload.DiagnosticsState", "Completed"),
                       tr143("Download.URL", "http://x/f"), tr143("Upload.InterfaceParamPath", "br0.1"),
                       tr143("Download.TestBytesReceived", "4294967295"), tr143("Download.TotalBytesReceived", ""),
                       tr143("Upload.TotalBytesSent", "1000"), tr143("Download.DSCP", "8"),
                       tr143("Upload.TestFileLength", "1000"), tr143("Download.EOMTime", "2026-01-01T00:00:01.5"),
                       tr143("Upload.ROMTime", ""),
                       answer_items("tr143-0:transport_types", "\0", [["tr143-0:transport_type0", "HTTP"],
                                                                      ["tr143-0:transport_type1", "FTP"]])])
        short = {"DownTCPOpenRequestTime": "DownTCPOpenReqTime", "DownTCPOpenResponseTime": "DownTCPOpenRespTime",
                 "DownTotalBytesReceived": "DownTotalBytesRcvd"}
        fn = lambda n: "dev_tr143_" + short.get(n, n)
        out = p.run("text dev_tr143_DownDiagnosticsState get\ntext dev_tr143_UpDiagnosticsState get\n"
                    "text dev_tr143_DownURL get\ntext dev_tr143_UpInterface get\n"
                    "int %s get\nint %s get\nint dev_tr143_UpTotalBytesSent get\nint dev_tr143_DownDSCP get\n"
                    "int dev_tr143_UpTestFileLength get\ntext dev_tr143_DownEOMTime get\ntext dev_tr143_UpROMTime get\n"
                    "text dev_tr143_DownloadTransports get\ntext dev_tr143_UploadTransports get\n"
                    % (fn("DownTestBytesReceived"), fn("DownTotalBytesReceived")))
        r = results(out)
        self.assertEqual(r["dev_tr143_DownDiagnosticsState"], '0 value = "None"')
        self.assertEqual(r["dev_tr143_UpDiagnosticsState"], '0 value = "Completed"')
        self.assertEqual(r["dev_tr143_DownURL"], '0 value = "http://x/f"')
        self.assertEqual(r["dev_tr143_UpInterface"], '0 value = "br0.1"')
        self.assertTrue(r["dev_tr143_DownTestBytesReceived"].endswith("unsigned = 4294967295"), out)
        self.assertTrue(r["dev_tr143_DownTotalBytesRcvd"].startswith("0 value = 0 "), out)
        self.assertTrue(r["dev_tr143_UpTotalBytesSent"].startswith("0 value = 1000 "), out)
        self.assertTrue(r["dev_tr143_DownDSCP"].startswith("0 value = 8 "), out)
        self.assertEqual(r["dev_tr143_DownEOMTime"], '0 value = "2026-01-01T00:00:01.5"')
        self.assertEqual(r["dev_tr143_UpROMTime"], '0 value = ""')
        self.assertEqual(r["dev_tr143_DownloadTransports"], '0 value = "HTTP,FTP"')
        self.assertEqual(r["dev_tr143_UploadTransports"], '0 value = "HTTP,FTP"')
        # Every function names its settings path; results and lists refuse writes unasked.
        names = {}
        for op, oper in (("Down", "Download"), ("Up", "Upload")):
            for key in ["DiagnosticsState", "URL", "DSCP", "EthernetPriority"] + TR143_TIMES:
                names[fn(op + key)] = "%s.%s" % (oper, key)
            names[fn(op + "Interface")] = oper + ".InterfaceParamPath"
        names.update({fn("UpTestFileLength"): "Upload.TestFileLength",
                      fn("DownTestBytesReceived"): "Download.TestBytesReceived",
                      fn("DownTotalBytesReceived"): "Download.TotalBytesReceived",
                      fn("UpTotalBytesSent"): "Upload.TotalBytesSent",
                      fn("DownloadTransports"): "DownloadTransports", fn("UploadTransports"): "UploadTransports"})
        q = self.peer()
        out = q.run("".join("text %s noti\n" % n for n in names))
        self.assertEqual([l for l in out.splitlines() if l.startswith("source ")],
                         ["source tr143-0 settings/" + k for k in names.values()])
        readonly = [fn(op + k) for op in ("Down", "Up") for k in TR143_TIMES] + [
            fn("DownloadTransports"), fn("UploadTransports")]
        out = q.run("".join("text %s set x\n" % n for n in readonly) +
                    "".join("int %s set 1\n" % fn(n) for n in ("DownTestBytesReceived", "DownTotalBytesReceived",
                                                               "UpTotalBytesSent")), code=1)
        self.assertEqual(out.count(" = -1"), len(readonly) + 3, out)
        self.assertEqual(q.datagrams(), [])

    def test_requests(self):
        p = self.peer()
        out = p.run("text dev_tr143_DownDiagnosticsState set None\ntext dev_tr143_UpURL set tftp://x\n"
                    "text dev_tr143_DownURL set x\n@end_session\n", code=1)
        self.assertEqual(out.count(" = -2"), 3, out)
        self.assertEqual(p.datagrams(), [])
        # A request is kept and written last: nothing under the check, nor
        # for a request that failed elsewhere (done 0).
        for op in ("Down", "Up"):
            st, done = "text dev_tr143_%sDiagnosticsState " % op, "int dev_tr143_%sDiagnosticsState done " % op
            out = p.run("@probe on\n" + st + "set Requested\n" + done + "1\n" + done + "0\n@probe off\n" +
                        st + "set Requested\n" + done + "0\n" + done + "1\nrole dev_apply_cmd\n")
            self.assertEqual(out.count("DiagnosticsState = 5"), 2, out)
            self.assertEqual(p.datagrams(), [])
        out = p.run("text dev_tr143_DownDiagnosticsState set Requested\ntext dev_tr143_UpURL set HTTP://x/\n"
                    "text dev_tr143_DownURL set Ftp://h/f\nint dev_tr143_UpDSCP set 10\n"
                    "int dev_tr143_UpTestFileLength set 1000\nint dev_tr143_DownEthernetPriority set 7\n"
                    "int dev_tr143_DownDiagnosticsState done 1\n@end_session\n")
        d = plain(p.datagrams())
        self.assertEqual([x for x in d if x[0] == "set"], [
            ("set", "tr143-0:Upload.TransportType", "HTTP"), ("set", "tr143-0:Upload.URL", "HTTP://x/"),
            ("set", "tr143-0:Download.TransportType", "FTP"), ("set", "tr143-0:Download.URL", "Ftp://h/f"),
            ("set", "tr143-0:Upload.DSCP", "10"), ("set", "tr143-0:Upload.TestFileLength", "1000"),
            ("set", "tr143-0:Download.EthernetPriority", "7"),
            ("set", "tr143-0:Download.DiagnosticsState", "Requested"), ("set", "tr143-0:Operation", "Download")])
        self.assertEqual([x for x in d if x[0] == "command" and x[1].startswith("tr143-0")],
                         [("command", "tr143-0:apply", "")])
        # Upload's own interface queues nothing; a request in the same session queues the one apply.
        q = self.peer([{"key": "tr143-0:Upload.EthernetPriority", "status": 357}])
        out = q.run("text dev_tr143_UpInterface set br0.1\n@end_session\n")
        self.assertEqual(sets_of(q.datagrams()), [("set", "tr143-0:Upload.InterfaceParamPath", "br0.1"),
                                                 ("set", "tr143-0:Upload.Interface", "br0.1")])
        self.assertNotIn("tr143-0:apply", json.dumps(q.datagrams()))
        out = q.run("text dev_tr143_UpInterface set br0.1\ntext dev_tr143_UpDiagnosticsState set Requested\n"
                    "int dev_tr143_UpEthernetPriority set 7\nint dev_tr143_UpDiagnosticsState done 1\n"
                    "@end_session\n", code=1)
        self.assertIn("dev_tr143_UpEthernetPriority = -1", out)
        self.assertEqual([x for x in plain(q.datagrams()) if x[0] == "command" and x[1].startswith("tr143-0")],
                         [("command", "tr143-0:apply", "")])
        # The empty URL, as read before any was set, is taken back; the
        # transport stays as it is.
        r = self.peer()
        out = r.run("text dev_tr143_DownURL set ''\ntext dev_tr143_UpURL set ''\n")
        self.assertEqual(sets_of(r.datagrams()), [("set", "tr143-0:Download.URL", ""), ("set", "tr143-0:Upload.URL", "")])

    def test_interface_of_a_connection(self):
        ppp = wan_rules([(0, "dsl", "static", "1", {"pvc": "pvc-0", "rfc2684": "rfc2684-0", "static": "static-0"}),
                         (1, "dsl", "pppoe", "1", {"pvc": "pvc-1", "rfc2684": "rfc2684-1", "pppox": "pppox-1"}),
                         (3, "eth", "dhcp", "1", {"wan_vlan": "wan_vlan-3", "dhcpc": "dhcpc-3"})], extra=[
            answer_items("pppox-1:state", "\0", [["pppox-1:state.interface", "ppp1"]]),
            answer_items("rfc2684-0:iface", "\0", [["rfc2684-0:iface", "nas0"]]),
            answer_items("rfc2684-1:iface", "\0", [["rfc2684-1:iface", "nas1"]]),
            answer_items("wan_vlan-3:iface", "\0", [["wan_vlan-3:iface", "eth0.10-with-a-long-name"]]),
            answer_items("route-0:default_gw", "\0", [["route-0:default_gw", "wan-1,wan-0"]], times=1),
            answer_items("route-0:default_gw", "\0", [["route-0:default_gw", "wan-0"]], times=1),
            answer_items("route-0:default_gw", "\0", [["route-0:default_gw", "wan-5"]], times=1)])
        p = self.peer(ppp)
        xml = os.path.join(HERE, "../../../scripts/rootfs/etc/tr069/param.xml")
        conn = "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d.%s.1"
        out = p.run("text dev_tr143_DownInterface set ''\ntext dev_tr143_UpInterface set ''\n"
                    "text dev_tr143_DownInterface set ''\n"
                    "@load %s\n@instances InternetGatewayDevice.WANDevice.\n"
                    "text dev_tr143_UpInterface set %s\ntext dev_tr143_UpInterface set %s.\n"
                    "text dev_tr143_UpInterface set %s\n"
                    "text dev_tr143_UpInterface set InternetGatewayDevice.WANDevice.1.WANConnectionDevice.2\n"
                    "text dev_tr143_UpInterface set %s\n@end_session\n"
                    % (xml, conn % (1, 2, "WANPPPConnection"), conn % (1, 1, "WANIPConnection"),
                       conn % (2, 4, "WANIPConnection"), conn % (1, 3, "WANIPConnection")), code=1)
        self.assertIn("instances = 0", out)
        self.assertEqual([l.split(" = ")[1] for l in out.splitlines() if l.startswith("dev_tr143_")],
                         ["0", "0", "-1", "0", "0", "0", "-1", "-1"])
        self.assertEqual([x for x in sets_of(p.datagrams()) if x[1].endswith("Interface")], [
            ("set", "tr143-0:Download.Interface", "ppp1"), ("set", "tr143-0:Upload.Interface", "nas0"),
            ("set", "tr143-0:Upload.Interface", "ppp1"), ("set", "tr143-0:Upload.Interface", "nas0"),
            ("set", "tr143-0:Upload.Interface", "eth0.10-with-a-")])
        self.assertIn(("set", "tr143-0:Download.InterfaceParamPath", ""), sets_of(p.datagrams()))
        self.assertIn(("set", "tr143-0:Upload.InterfaceParamPath", conn % (1, 1, "WANIPConnection") + "."),
                      sets_of(p.datagrams()))


def route_entries(routes):
    """route-0's static routes: each (index, connection, dest, gw, mask, metric)."""
    items = []
    for k, r in enumerate(routes):
        for field, v in zip(("index", "connection", "destination", "gw", "netmask", "metric"), r):
            items.append(["route-0:entry%d.%s" % (k, field), str(v)])
    return answer_items("route-0:entries", "\0", items)


def sent_sets(d):
    return [x for x in after_lookups(d) if x[0] in ("set", "command")]


class NetServices(PeerCase):

    def test_dns_servers(self):
        settings = [["resolver-0:settings.nameserver%d" % i, v] for i, v in ((1, "10.0.0.1"), (2, "10.0.0.2"), (3, ""))]
        rules = [answer_items("resolver-0:settings", "\0", settings),
                 answer_items("resolver-0:useispdns", "\0", [["resolver-0:useispdns", "1"]]),
                 answer_items("wan-1:DNSServers", "\0", [["wan-1:DNSServers", "192.0.2.1,192.0.2.2"]])]
        p = self.peer(wan_rules(WAN_IF[:2], extra=rules))
        out = p.run("text dev_WANX_DNSServers set 10.0.0.1,x\ntext dev_WANX_DNSServers set ,\n"
                    "text dev_WANX_DNSServers set 100.100.100.100x\n", code=1)
        self.assertEqual(out.count(" = -2"), 3, out)
        self.assertEqual(p.datagrams(), [])
        # Every slot is written: a list read back, the empty one too, is
        # the list stored.
        out = p.run("text dev_WANX_DNSServers set 10.0.0.1,10.0.0.3\n"
                    "text dev_WANX_DNSServers set 1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4\n"
                    "text dev_WANX_DNSServers set ''\n"
                    "text dev_WANX_DNSServers get\nint dev_WANX_DNSOverrideAllowed get\n"
                    "@locate 1 2 0 0\ntext dev_WANConnectionDev_DNSServers get\n"
                    "text dev_WANConnectionDev_DNSServers noti\ntext dev_WANConnectionDev_DNSServers set 1.1.1.1\n"
                    "int dev_WANX_DNSOverrideAllowed set 0\n@end_session\n", code=1)
        self.assertIn('dev_WANX_DNSServers = 0 value = "10.0.0.1,10.0.0.2"', out)
        self.assertIn("dev_WANX_DNSOverrideAllowed = 0 value = 1 ", out)
        self.assertIn('dev_WANConnectionDev_DNSServers = 0 value = "192.0.2.1,192.0.2.2"', out)
        self.assertIn("dev_WANConnectionDev_DNSServers = -1\n", out)
        # No debug lines: the one trace is the apply's.
        self.assertEqual([l for l in out.splitlines() if l.startswith("@@@")],
                         ["@@@ Command to be applied to module : resolver-0 "])
        self.assertEqual([l for l in out.splitlines() if l.startswith("source ")],
                         ["source wan-1 EVT_IP_ASSIGNED", "source wan-1 EVT_IP_RELEASED"])
        ns = lambda i, v: ("set", "resolver-0:nameserver%d" % i, v)
        self.assertEqual(sent_sets(p.datagrams()),
                         [ns(1, "10.0.0.1"), ns(2, "10.0.0.3"), ns(3, ""), ns(1, "1.1.1.1"), ns(2, "2.2.2.2"),
                          ns(3, "3.3.3.3"), ns(1, ""), ns(2, ""), ns(3, ""), ("set", "resolver-0:useispdns", "0"), ("command", "cfgmgr-0:save", ""),
                          ("command", "resolver-0:apply", "")])

    def test_dns_values_as_read(self):
        # The servers and the flag sent back as they read (the empty list of
        # a factory setting, a list cut to the three that are kept) write
        # nothing and leave the DNS proxy running.
        for stored, flag, sent_back in ((("10.0.0.1", "10.0.0.2", ""), "0", ("10.0.0.1,10.0.0.2",)),
                                        (("", "", ""), None, ("''",)),
                                        (("1.1.1.1", "2.2.2.2", "3.3.3.3"), "1", ("1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4",))):
            settings = [["resolver-0:settings.nameserver%d" % i, v] for i, v in enumerate(stored, 1)]
            rules = [answer_items("resolver-0:settings", "\0", settings)]
            if flag is not None:
                rules.append(answer_items("resolver-0:useispdns", "\0", [["resolver-0:useispdns", flag]]))
            p = self.peer(wan_rules(WAN_IF[:2], extra=rules))
            out = p.run("".join("text dev_WANX_DNSServers set %s\n" % v for v in sent_back) +
                        "int dev_WANX_DNSOverrideAllowed set %s\n@end_session\n" % (flag or "1"))
            self.assertEqual(re.findall(r"(dev_\w+ = -?\d+)", out),
                             ["dev_WANX_DNSServers = 0"] * len(sent_back) + ["dev_WANX_DNSOverrideAllowed = 0"], out)
            # (devcall saves after any set call that answered 0)
            self.assertEqual(sent_sets(p.datagrams()), [("command", "cfgmgr-0:save", "")], stored)
        # An empty flag is resolver-0's 1 (it runs so): it reads 1, and 0 is written.
        p = self.peer(wan_rules(WAN_IF[:2], extra=[answer_items("resolver-0:useispdns", "\0",
                                                                [["resolver-0:useispdns", ""]])]))
        out = p.run("int dev_WANX_DNSOverrideAllowed get\nint dev_WANX_DNSOverrideAllowed set 0\n@end_session\n")
        self.assertIn("dev_WANX_DNSOverrideAllowed = 0 value = 1 ", out)
        self.assertEqual(sent_sets(p.datagrams()), [("set", "resolver-0:useispdns", "0"), ("command", "cfgmgr-0:save", ""),
                                                    ("command", "resolver-0:apply", "")])

    def test_default_connections(self):
        path = "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d"
        dsl = lambda n: (n, "dsl", "dhcp", "1", {})
        stored = lambda text: answer_items("route-0:default_gw", "\0", [["route-0:default_gw", text]])
        results_of = lambda out: [int(r) for r in re.findall(r"dev_WAN_DefaultConnection = (-?\d+)", out)]
        move = lambda wans: [("set", "route-0:default_gw", wans), ("command", "route-0:apply_default_gw", wans)]
        cases = [  # wans, stored list, paths read, paths written, list stored
            ([dsl(0), dsl(1), dsl(2)], "wan-0,wan-2", [path % (1, 1), path % (1, 3)], [path % (1, 2)], "wan-1"),
            ([dsl(0), dsl(2), (3, "eth", "dhcp", "1", {})], "wan-2", [path % (1, 3)], [path % (2, 4)], "wan-3")]
        for wans, stored_list, read, written, expect in cases:
            p = self.peer(wan_rules(wans, extra=[stored(stored_list)]))
            out = p.run("text dev_WAN_DefaultConnection get\n")
            self.assertIn('dev_WAN_DefaultConnection = 0 value = "%s"' % ",".join(read), out)
            # What was read changes nothing; a new list is kept, moved only
            # by the write at the request's end, and then the device restarts.
            before = len(p.datagrams())
            out = p.run("text dev_WAN_DefaultConnection set %s\ntext dev_WAN_DefaultConnection set %s\n"
                        "int dev_WAN_DefaultConnection done 1\n" % (",".join(read), ",".join(written)))
            self.assertEqual(results_of(out), [0, 5, 1])
            self.assertNotIn("@@@", out)  # no debug lines
            self.assertEqual(sent_sets(p.datagrams()[before:]), move(expect))
        # Under the check the list is judged by route-0 and never moved; a
        # dropped list is not written.
        before = len(p.datagrams())
        out = p.run("@probe on\ntext dev_WAN_DefaultConnection set %s\nint dev_WAN_DefaultConnection done 1\n"
                    "int dev_WAN_DefaultConnection done 0\n@probe off\nint dev_WAN_DefaultConnection done 1\n"
                    % (path % (1, 1)))
        self.assertEqual(results_of(out), [5, 0, 0, 0])
        self.assertEqual(sent_sets(p.datagrams()[before:]), [("set", "route-0:default_gw", "wan-0")])
        # Refused with nothing sent: an item without a connection device
        # before any request, one that does not exist, the empty list.
        before = len(p.datagrams())
        out = p.run("text dev_WAN_DefaultConnection set %s,%s\ntext dev_WAN_DefaultConnection set "
                    "InternetGatewayDevice.WANDevice.1\n" % (path % (1, 1), path % (1, 0)), code=1)
        self.assertEqual(results_of(out), [-2, -2])
        self.assertEqual(len(p.datagrams()), before)
        out = p.run("text dev_WAN_DefaultConnection set %s\ntext dev_WAN_DefaultConnection set %s\n"
                    "text dev_WAN_DefaultConnection set ''\nint dev_WAN_DefaultConnection done 1\n"
                    % (path % (1, 2), path % (1, 9)), code=1, delay_scale=1)
        self.assertEqual(results_of(out), [-2, -2, -2, 0])
        self.assertEqual(sent_sets(p.datagrams()[before:]), [])
        self.assertLess(p.elapsed, 10)
        # An empty list read back is taken, and changes nothing.
        p = self.peer(wan_rules([dsl(0)], extra=[stored("")]))
        self.assertEqual(results_of(p.run("text dev_WAN_DefaultConnection set ''\n")), [0])
        self.assertEqual(sent_sets(p.datagrams()), [])
        # The route's move waits for it, unscaled.
        p = self.peer(wan_rules([dsl(0), dsl(1)], extra=[stored("wan-0")]))
        p.run("text dev_WAN_DefaultConnection set %s\nint dev_WAN_DefaultConnection done 1\n" % (path % (1, 2)),
              delay_scale=1)
        self.assertGreaterEqual(p.elapsed, 15)

    def test_remote_management(self):
        rem = [["security-0:REM.enabled", "0"], ["security-0:REM.accessible_ips.all", "1"],
               ["security-0:REM.services.ping", "0"]]
        p = self.peer([answer_items("security-0:REM.settings", "\0", rem),
                       answer_items("security-0:REM.client_ips", "\0", [])])
        out = p.run("int dev_WAN_RemoteMngmtEnable set 2\ntext dev_WAN_RemoteMngmtIPList set 1.2.3.4;id\n"
                    "text dev_WAN_RemoteMngmtIPList set 10.0.0.0/33\n", code=1)
        self.assertIn("dev_WAN_RemoteMngmtEnable = -1", out)
        self.assertEqual(out.count("dev_WAN_RemoteMngmtIPList = -2"), 2, out)
        self.assertEqual(p.datagrams(), [])
        # The list as it reads (empty while every address may manage) is
        # neither flushed nor applied.
        r = self.peer([answer_items("security-0:REM.settings", "\0", rem)])
        out = r.run("text dev_WAN_RemoteMngmtIPList set ''\nrole dev_apply_cmd\n")
        self.assertIn("dev_WAN_RemoteMngmtIPList = 0", out)
        self.assertEqual(sent_sets(r.datagrams()), [])
        # The check sends no command to open a transaction: the client list
        # is read in one of its own and the sets are judged together in one
        # that is never committed.
        q = self.peer([answer_items("security-0:REM.client_ips", "\0", [["security-0:REM.client_ips.0", "10.0.0.9"]])])
        out = q.run("@probe on\nint dev_WAN_RemoteMngmtEnable set 1\nint dev_WAN_RemoteMngmtEnable done 1\n"
                    "int dev_WAN_RemoteMngmtEnable done 0\n")
        self.assertEqual(out.splitlines(), ["dev_WAN_RemoteMngmtEnable = 5 value = 1 unsigned = 1",
                                            "dev_WAN_RemoteMngmtEnable = 0 value = 1 unsigned = 1",
                                            "dev_WAN_RemoteMngmtEnable = 0 value = 0 unsigned = 0"])
        flags = [["set", "security-0:REM.%s" % k, "1"] for k in
                 ("enabled", "services.ping", "services.web.enabled", "services.snmp.enabled", "services.ssh.enabled",
                  "services.telnet.enabled")]
        self.assertEqual([m["items"] for m in q.datagrams()], [
            wrapped("get", "security-0", "security-0:REM.settings"),
            wrapped("get", "security-0", "security-0:REM.client_ips"),
            [["command", "cfgmgr-0:begin_transaction", "security-0"]] + flags[:1] +
            [["set", "security-0:REM.accessible_ips.all", "0"]] + flags[1:] +
            [["command", "cfgmgr-0:end_transaction", "security-0"]]])
        # The flag as it reads is not kept: no transaction, no apply.
        out = p.run("int dev_WAN_RemoteMngmtEnable set 0\nint dev_WAN_RemoteMngmtEnable done 1\n")
        self.assertIn("dev_WAN_RemoteMngmtEnable = 0", out)
        self.assertEqual(sent_sets(p.datagrams()), [])
        # Its write commits, saves and applies at once: the set keeps it,
        # it is written last (done 1) or dropped (done 0). (Each set reads
        # the flag first: skip, the reads before the write.)
        out = p.run("int dev_WAN_RemoteMngmtEnable set 1\nint dev_WAN_RemoteMngmtEnable done 0\n"
                    "int dev_WAN_RemoteMngmtEnable done 1\n")
        self.assertIn("dev_WAN_RemoteMngmtEnable = 5", out)
        self.assertEqual(sent_sets(p.datagrams()), [])
        skip = len(p.datagrams()) + 1
        out = p.run("int dev_WAN_RemoteMngmtEnable set 1\nint dev_WAN_RemoteMngmtEnable done 1\n"
                    "int dev_WAN_RemoteMngmtEnable get\n"
                    "text dev_WAN_RemoteMngmtIPList get\n"
                    "text dev_WAN_RemoteMngmtIPList set 192.168.1.5,10.1.1.0/24\n@end_session\n")
        self.assertIn("dev_WAN_RemoteMngmtEnable = 0 value = 0 ", out)
        self.assertIn('dev_WAN_RemoteMngmtIPList = 0 value = ""', out)
        d = plain(p.datagrams())[skip:]
        services = [("set", "security-0:REM.services.%s" % s, "1")
                    for s in ("ping", "web.enabled", "snmp.enabled", "ssh.enabled", "telnet.enabled")]
        self.assertEqual(d[:13], [("command", "cfgmgr-0:begin_transaction", "security-0"),
                                  ("set", "security-0:REM.enabled", "1"), ("get", "security-0:REM.client_ips", ""),
                                  ("set", "security-0:REM.accessible_ips.all", "1")] + services +
                         [("command", "cfgmgr-0:commit", "security-0"),
                          ("command", "cfgmgr-0:end_transaction", "security-0"), ("command", "cfgmgr-0:save", ""),
                          ("command", "security-0:REM.apply", "")])
        # The bare requests carry no transaction of their own.
        self.assertTrue(all(len(m["items"]) == 1 for m in p.datagrams()[skip:skip + 13]))
        self.assertEqual(sent_sets(p.datagrams()[skip + 15:]),
                         [("set", "security-0:REM.accessible_ips.all", "0"), ("set", "security-0:REM.flush_ip_list", ""),
                          ("set", "security-0:REM.add_client_ip", "192.168.1.5"),
                          ("set", "security-0:REM.add_client_ip", "10.1.1.0/24"), ("command", "cfgmgr-0:save", ""),
                          ("command", "security-0:REM.apply", "")])
        # A step refused at its write ends the transaction, uncommitted.
        r = self.peer([{"key": "security-0:REM.services.ping", "status": 1}])
        out = r.run("int dev_WAN_RemoteMngmtEnable set 1\nint dev_WAN_RemoteMngmtEnable done 1\n", code=1)
        self.assertIn("dev_WAN_RemoteMngmtEnable = -1", out)
        self.assertEqual(plain(r.datagrams())[5:], [("set", "security-0:REM.services.ping", "1"),
                                                    ("command", "cfgmgr-0:end_transaction", "security-0")])
        self.assertIn("Remote management ping failed", out)
        # Each service's refusal names that service.
        for service in ("web", "snmp", "ssh", "telnet"):
            r = self.peer([{"key": "security-0:REM.services.%s.enabled" % service, "status": 1}])
            out = r.run("int dev_WAN_RemoteMngmtEnable set 1\nint dev_WAN_RemoteMngmtEnable done 1\n", code=1)
            self.assertIn("Remote management %s failed" % service, out)

    def test_igmp_proxy(self):
        downs = [["igmpproxy-0:downindex0", "1"], ["igmpproxy-0:downiface0", "bridge_vlan-0"],
                 ["igmpproxy-0:downindex1", "4"], ["igmpproxy-0:downiface1", "bridge_vlan-1"]]
        p = self.peer(wan_rules(WAN_IF[:2], extra=[answer_items("igmpproxy-0:downstream_list", "\0", downs),
                                                   answer_items("igmpproxy-0:enabled", "\0",
                                                                [["igmpproxy-0:enabled", "0"]])]))
        out = p.run("@locate 1 2 0 0\nint dev_configure_IGMPProxyEnable get\nint dev_configure_IGMPProxyEnable set 1\n"
                    "int dev_configure_IGMPProxyEnable noti\n@end_session\n")
        self.assertIn("dev_configure_IGMPProxyEnable = 0 value = 0 ", out)
        set_ = lambda k, v: ("set", "igmpproxy-0:" + k, v)
        self.assertEqual([x for x in after_lookups(p.datagrams()) if x[1] != "igmpproxy-0:enabled" or x[0] == "set"],
                         [set_("enabled", "1"), set_("upifname", "wan-1"), set_("upthreshold", "1"),
                          set_("upratelimit", "0"), ("get", "igmpproxy-0:downstream_list", ""),
                          set_("del_iface", "1"), set_("del_iface", "4"), set_("add_iface", "bridge_vlan-0:1:0"),
                          ("command", "cfgmgr-0:save", ""), ("command", "igmpproxy-0:apply", "")])
        # The flag as it reads stores nothing and restarts no proxy.
        before = len(p.datagrams())
        out = p.run("@locate 1 2 0 0\nint dev_configure_IGMPProxyEnable set 0\nrole dev_apply_cmd\n")
        self.assertIn("dev_configure_IGMPProxyEnable = 0", out)
        self.assertEqual(sent_sets(p.datagrams()[before:]), [])
        # On, 1 on its upstream (wan-1) stores nothing; on another connection
        # (wan-0) it moves the upstream there.
        for locate, ups in (("1 2", []), ("1 1", ["wan-0"])):
            q = self.peer(wan_rules(WAN_IF[:2], extra=[
                answer_items("igmpproxy-0:downstream_list", "\0", downs),
                answer_items("igmpproxy-0:enabled", "\0", [["igmpproxy-0:enabled", "1"]]),
                answer_items("igmpproxy-0:upiface", "\0", [["igmpproxy-0:upifname", "wan-1"]])]))
            out = q.run("@locate %s 0 0\nint dev_configure_IGMPProxyEnable set 1\nrole dev_apply_cmd\n" % locate)
            self.assertIn("dev_configure_IGMPProxyEnable = 0", out)
            self.assertEqual([x[2] for x in sent_sets(q.datagrams()) if x[1] == "igmpproxy-0:upifname"], ups, locate)

    def test_forwarding(self):
        wans = [(0, "dsl", "pppoe", "1", {"pppox": "pppox-1"}), (1, "dsl", "dhcp", "1", {}),
                (2, "eth", "pppoe", "1", {"pppox": "pppox-2"})]
        routes = route_entries([(3, "lan-0", "10.8.0.0", "192.168.1.9", "255.255.0.0", 2),
                                (7, "wan-0", "10.9.0.0", "0.0.0.0", "255.255.0.0", 1),
                                (9, "wan-1", "10.7.0.0", "0.0.0.0", "255.0.0.0", 1),
                                (11, "wan-2", "10.6.0.0", "0.0.0.0", "255.0.0.0", 1),
                                (13, "", "", "", "", -1)])
        p = self.peer(wan_rules(wans, extra=[routes, answer_items("route-0:create_entry", "tr069",
                                                                  [["route-0:create_entry", "12"]])]))
        out = p.run("inst get_forwarding_instance\nint dev_Layer3_ForwardNumOfEntries get\n"
                    "@locate 3 0 0 0\ntext dev_Layer3_DestIPAddress get\ntext dev_Layer3_DestSubnetMask get\n"
                    "text dev_Layer3_GatewayIPAddress get\nint dev_Layer3_ForwardingMetric get\n"
                    "text dev_Forwarding_Interface get\n@locate 7 0 0 0\ntext dev_Forwarding_Interface get\n"
                    "@locate 9 0 0 0\ntext dev_Forwarding_Interface get\n"
                    "@locate 11 0 0 0\ntext dev_Forwarding_Interface get\n")
        for line in ("get_forwarding_instance = 0 list = 3 7 9 11 13", "dev_Layer3_ForwardNumOfEntries = 0 value = 5 ",
                     'dev_Layer3_DestIPAddress = 0 value = "10.8.0.0"', 'dev_Layer3_DestSubnetMask = 0 value = "255.255.0.0"',
                     'dev_Layer3_GatewayIPAddress = 0 value = "192.168.1.9"', "dev_Layer3_ForwardingMetric = 0 value = 2 ",
                     'dev_Forwarding_Interface = 0 value = "InternetGatewayDevice.LANDevice.1"',
                     'dev_Forwarding_Interface = 0 value = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.'
                     'WANPPPConnection.1"',
                     'dev_Forwarding_Interface = 0 value = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.2.'
                     'WANIPConnection.1"',
                     'dev_Forwarding_Interface = 0 value = "InternetGatewayDevice.WANDevice.2.WANConnectionDevice.3.'
                     'WANPPPConnection.1"'):
            self.assertIn(line, out)
        # Each value as it reads: nothing kept or written, no apply.
        before = len(p.datagrams())
        out = p.run("@locate 3 0 0 0\ntext dev_Layer3_DestIPAddress set 10.8.0.0\n"
                    "text dev_Layer3_DestSubnetMask set 255.255.0.0\ntext dev_Layer3_GatewayIPAddress set 192.168.1.9\n"
                    "int dev_Layer3_ForwardingMetric set 2\nrole dev_apply_cmd\n")
        self.assertEqual(re.findall(r"(dev_Layer3_\w+ = -?\d+)", out),
                         ["dev_Layer3_%s = 0" % n for n in ("DestIPAddress", "DestSubnetMask", "GatewayIPAddress",
                                                            "ForwardingMetric")], out)
        self.assertEqual(sent_sets(p.datagrams()[before:]), [])
        before = len(p.datagrams())
        out = p.run("@locate 7 0 0 0\ntext dev_Layer3_GatewayIPAddress set 10.0.0.1;id\n"
                    "text dev_Layer3_DestIPAddress set -f\ntext dev_Layer3_DestSubnetMask set 255.0.255.0\n"
                    "text dev_Forwarding_Interface set InternetGatewayDevice.WANDevice.1\n", code=1)
        self.assertEqual(out.count(" = -2"), 4, out)
        self.assertEqual(len(p.datagrams()), before)
        # A connection object the device's link type does not carry names no
        # interface; the one it carries does.
        out = p.run("@locate 7 0 0 0\ntext dev_Forwarding_Interface set "
                    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.2.WANPPPConnection.1\n", code=1)
        self.assertIn("dev_Forwarding_Interface = -2", out)
        mark = len(p.datagrams())
        p.run("@locate 7 0 0 0\ntext dev_Forwarding_Interface set "
              "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.2.WANIPConnection.1\n")
        self.assertEqual(sent_sets(p.datagrams()[mark:]), [("set", "route-0:vlan", "7:wan-1")])
        before = len(p.datagrams())
        out = p.run("@locate 7 0 0 0\ntext dev_Layer3_GatewayIPAddress set 10.0.0.1\n"
                    "text dev_Layer3_DestSubnetMask set 255.255.255.0\nint dev_Layer3_ForwardingMetric set 5\n"
                    "text dev_Forwarding_Interface set InternetGatewayDevice.LANDevice.1\n"
                    "text dev_Forwarding_Interface set InternetGatewayDevice.WANDevice.2.WANConnectionDevice.3\n"
                    "int dev_Layer3_DestSubnetMask done 1\n"
                    "text dev_Layer3_DefaultConnService set x\n"
                    "obj dev_obj_forward add\n@locate 12 0 0 0\nobj dev_obj_forward del\n@end_session\n", code=1)
        self.assertIn("dev_Layer3_DefaultConnService = -2", out)
        self.assertIn("dev_obj_forward = 0 number = 12", out)
        self.assertEqual(sent_sets(p.datagrams()[before:]),
                         [("set", "route-0:gw", "7:10.0.0.1"), ("set", "route-0:metric", "7:5"),
                          ("set", "route-0:vlan", "7:lan-0"), ("set", "route-0:vlan", "7:wan-2"),
                          ("set", "route-0:netmask", "7:255.255.255.0"), ("set", "route-0:create_entry", "tr069"),
                          ("set", "route-0:del", "12"), ("command", "cfgmgr-0:save", ""),
                          ("command", "route-0:apply_static_routes", "")])
        # The default connection sent back as it reads is taken, and sends nothing.
        path = results(p.run("text dev_Layer3_DefaultConnService get\n"))["dev_Layer3_DefaultConnService"]
        self.assertTrue(path.startswith('0 value = "InternetGatewayDevice.WANDevice.'), path)
        before = len(p.datagrams())
        out = p.run("text dev_Layer3_DefaultConnService set %s\n" % path[len('0 value = "'):-1])
        self.assertEqual(results(out)["dev_Layer3_DefaultConnService"], "0", out)
        self.assertEqual(sent_sets(p.datagrams()[before:]), [])
        # Destination and netmask are judged together at the request's end,
        # in the check with nothing written: host bits outside the netmask
        # and another entry's destination are wrong values; a new subnet
        # with its mask in any order is taken.
        cases = (("@locate 7 0 0 0\ntext dev_Layer3_DestIPAddress set 10.9.0.5\n", [-2], []),
                 ("@locate 9 0 0 0\ntext dev_Layer3_DestIPAddress set 10.9.0.0\n"
                  "text dev_Layer3_DestSubnetMask set 255.255.0.0\n", [-2, -2], []),
                 ("@locate 7 0 0 0\ntext dev_Layer3_DestIPAddress set 192.168.81.0\n"
                  "text dev_Layer3_DestSubnetMask set 255.255.255.0\n", [0, 0],
                  [("set", "route-0:destination", "7:192.168.81.0"), ("set", "route-0:netmask", "7:255.255.255.0")]))
        for lines, verdicts, written in cases:
            for probe in (True, False):
                mark = len(p.datagrams())
                out = p.run(("@probe on\n" if probe else "") + lines + "int dev_Layer3_DestIPAddress done 1\n" +
                            ("@probe off\n" if probe else ""), code=1 if verdicts[0] else 0)
                done = [int(l.split(" = ")[1].split()[0]) for l in out.splitlines() if l.startswith("dev_Layer3_DestIPAddress = ")]
                self.assertEqual(done[-1], verdicts[0], out)
                self.assertEqual(sent_sets(p.datagrams()[mark:]), [] if probe else written)
        # No Interface: an entry naming no connection goes to route-0's group
        # without one once its gateway is written; the empty Interface, read
        # for it, routes an entry by its gateway too.
        mark = len(p.datagrams())
        p.run("@locate 13 0 0 0\ntext dev_Layer3_DestIPAddress set ''\ntext dev_Layer3_DestSubnetMask set ''\n"
              "text dev_Layer3_GatewayIPAddress set 10.0.0.1\n"
              "@locate 3 0 0 0\ntext dev_Forwarding_Interface set ''\n")
        # (the empty text is taken only where it is what the entry reads)
        out = p.run("@locate 7 0 0 0\ntext dev_Layer3_GatewayIPAddress set ''\n", code=1)
        self.assertIn("dev_Layer3_GatewayIPAddress = -2", out)
        self.assertEqual(sent_sets(p.datagrams()[mark:]),
                         [("set", "route-0:gw", "13:10.0.0.1"), ("set", "route-0:vlan", "13:"),
                          ("set", "route-0:vlan", "3:")])

if __name__ == "__main__":
    sys.exit(run_parallel())
