"""The Wi-Fi sessions of device_wan_acs_sandbox_test.sh, each opened by a
connection request: every writable value of WLANConfiguration.1 (its
secret left out) sent back as the device reads it now; then changes of
security mode and channel as an ACS sends them, in one request each."""
import os
import subprocess
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from acs_rpcs import gpv, spv

WL = "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1."
BOTH = "TKIPandAESEncryption"


def read_back(out, root):
    """(name, type, value) of every writable WLANConfiguration.1 value as
    devcall reads it in the sandbox of root."""
    tree = ET.parse(os.path.join(root, "etc/tr069/param.xml"))
    inst = tree.find(".//obj[@name='WLANConfiguration']/obj[@name='0']")
    params = [(p.get("name"), p.get("type"), p.get("dev_func")) for p in inst.findall("param")
              if p.get("rw") == "2" and p.get("name") != "KeyPassphrase"]
    script = os.path.join(out, "wlan-read.script")
    with open(script, "w") as f:
        f.write("@locate 1 1 0 0\n" + "".join("%s %s get\n" % ("text" if t == "string" else "int", fn)
                                              for _, t, fn in params))
    lines = subprocess.run([os.path.join(root, "devcall"), script], stdout=subprocess.PIPE,
                           universal_newlines=True).stdout.splitlines()
    values = []
    for name, type_, fn in params:
        # (a trace without its line break may stand before the answer)
        value = next(l for l in lines if fn + " = 0 value = " in l).split(fn + " = 0 value = ", 1)[1]
        if type_ == "string":
            value = value[1:-1]
        elif type_ == "unsignedInt":
            value = value.split(" unsigned = ")[1]
        else:
            value = value.split()[0]
        values.append((WL + name, type_, escape(value)))
    return values


def wlan_sessions(out, root):
    s = lambda name, value: (WL + name, "string", value)
    sent_back = [spv(*read_back(out, root))]
    # From the factory's 11i and a channel the radio chooses.
    security = [spv(s("BeaconType", "WPAand11i"), s("WPAEncryptionModes", BOTH), s("IEEE11iEncryptionModes", BOTH)),
                spv((WL + "Channel", "unsignedInt", "9"), (WL + "AutoChannelEnable", "boolean", "0")),
                spv(s("WPAAuthenticationMode", "EAPAuthentication")),
                spv(s("WPAEncryptionModes", "AESEncryption")),
                gpv(WL + "BeaconType", WL + "WPAEncryptionModes", WL + "IEEE11iEncryptionModes", WL + "Channel",
                    WL + "AutoChannelEnable", WL + "WPAAuthenticationMode")]
    # From WPAand11i on channel 9; the standard as it reads.
    off = [spv((WL + "AutoChannelEnable", "boolean", "0"), (WL + "Channel", "unsignedInt", "3")),
           spv(s("BeaconType", "None"), s("BasicEncryptionModes", "None")),
           spv(s("Standard", "bgn")),
           gpv(WL + "BeaconType", WL + "Channel", WL + "AutoChannelEnable", WL + "Standard")]
    return [("acs0", "pw0", rpcs, "6 CONNECTION REQUEST") for rpcs in (sent_back, security, off)]
