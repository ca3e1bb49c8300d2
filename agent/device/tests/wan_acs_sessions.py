#!/usr/bin/env python3
"""The sessions of device_wan_acs_sandbox_test.sh for digest_acs.py.

  wan_acs_sessions.py OUT ROOT

Writes OUT/sessions.json (the first session after the Inform that a new
ACS URL brings, then one a connection request opens, then the Wi-Fi
sessions of wlan_acs_sessions.py in the sandbox of ROOT, then one a
connection request opens, two that the ends of a download and an upload
test open, the last of them held at its second request, and the one of the
restarted agent, then one a connection request opens that moves the ACS
to the provider's name), OUT/sent-<n>.xml of every envelope and OUT/first.count,
the number of the first session's."""
import os
import sys

from acs_rpcs import gpv, obj, spv, write_sessions
from wlan_acs_sessions import wlan_sessions

IGD = "InternetGatewayDevice."
CD1 = IGD + "WANDevice.1.WANConnectionDevice.1"
IP = CD1 + ".WANIPConnection.1."
DC = IGD + "Layer3Forwarding.X_QEL_DefaultConnections"
MS = IGD + "ManagementServer."
BAD = (MS + "PeriodicInformInterval", "unsignedInt", "0")
READ = [MS + "ConnectionRequestURL", DC, CD1 + ".WANDSLLinkConfig.LinkType", IP + "DNSServers",
        IP + "ConnectionType", IP + "MaxMTUSize"]


def main():
    out = sys.argv[1]
    s = lambda name, value: (name, "string", value)
    first = [gpv(*READ),
             spv(s(MS + "ConnectionRequestUsername", "cru"), s(MS + "ConnectionRequestPassword", "crp")),
             spv(s(DC, "")),
             spv(s(DC, "foo")),
             spv(s(DC, CD1)),
             spv(s(CD1 + ".WANDSLLinkConfig.LinkType", "PPPoE"), BAD),
             spv(s(IP + "DNSServers", "10.0.0.53"), BAD),
             spv(s(IP + "DNSServers", "")),
             spv(s(IP + "ConnectionType", "garbage")),
             spv(s(IP + "ConnectionType", "IP_Bridged")),
             spv((IP + "MaxMTUSize", "unsignedInt", "1400")),
             obj("AddObject", IGD + "WANDevice.1.WANConnectionDevice."),
             obj("AddObject", IGD + "WANDevice.1.WANConnectionDevice."),
             obj("DeleteObject", IGD + "WANDevice.1.WANConnectionDevice.2."),
             obj("DeleteObject", IGD + "WANDevice.1.WANConnectionDevice.3."),
             obj("AddObject", IGD + "WANDevice.1.WANConnectionDevice."),
             # the device made again is wan-1's: number 2
             obj("DeleteObject", IGD + "WANDevice.1.WANConnectionDevice.2."),
             gpv(*READ)]
    second = [gpv(CD1 + ".WANDSLLinkConfig.LinkType")]
    # A download without an Interface, on the default connection; then an
    # upload without a URL, which cannot start.
    down, up = IGD + "DownloadDiagnostics.", IGD + "UploadDiagnostics."
    download = [gpv(CD1 + ".WANDSLLinkConfig.LinkType"),
                spv(s(down + "DownloadURL", "http://10.0.0.1:8144/blob"), s(down + "DiagnosticsState", "Requested"))]
    ended = [gpv(down + "DiagnosticsState", down + "TestBytesReceived", down + "Interface"),
             spv(s(up + "UploadURL", ""), s(up + "DiagnosticsState", "Requested"))]
    # Held at its second request while tr069-0 is asked to restart agent.
    held = [gpv(up + "DiagnosticsState"), gpv(*READ), spv(s(IP + "DNSServers", "")), gpv(*READ)]
    # The ACS moves itself to the provider's name; the session goes on with
    # its authentication to its end.
    moved = [spv(s(MS + "URL", "http://isp.test:7547/acs")), gpv(MS + "URL")]
    write_sessions(out, [("acs0", "pw0", first, "0 BOOTSTRAP"), ("acs0", "pw0", second, "6 CONNECTION REQUEST")] +
                   wlan_sessions(out, sys.argv[2]) +
                   [("acs0", "pw0", download, "6 CONNECTION REQUEST"), ("acs0", "pw0", ended, "8 DIAGNOSTICS COMPLETE"),
                    ("acs0", "pw0", held, "8 DIAGNOSTICS COMPLETE", 1), ("acs0", "pw0", [], ""),
                    ("acs0", "pw0", moved, "6 CONNECTION REQUEST")])
    with open(os.path.join(out, "first.count"), "w") as f:
        f.write("%d\n" % len(first))


if __name__ == "__main__":
    main()
