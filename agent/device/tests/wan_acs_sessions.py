#!/usr/bin/env python3
"""The sessions of device_wan_acs_sandbox_test.sh for digest_acs.py.

  wan_acs_sessions.py OUT

Writes OUT/sessions.json (the first session after the Inform that a new
ACS URL brings, then one a connection request opens), OUT/sent-<n>.xml of
every envelope and OUT/first.count, the number of the first session's."""
import json
import os
import sys

IGD = "InternetGatewayDevice."
CD1 = IGD + "WANDevice.1.WANConnectionDevice.1"
IP = CD1 + ".WANIPConnection.1."
DC = IGD + "Layer3Forwarding.X_QEL_DefaultConnections"
MS = IGD + "ManagementServer."
BAD = (MS + "PeriodicInformInterval", "unsignedInt", "0")
READ = [MS + "ConnectionRequestURL", DC, CD1 + ".WANDSLLinkConfig.LinkType", IP + "DNSServers",
        IP + "ConnectionType", IP + "MaxMTUSize"]


def env(n, body):
    return ('<?xml version="1.0" encoding="UTF-8"?><soap:Envelope'
            ' xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/"'
            ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:cwmp="urn:dslforum-org:cwmp-1-0">'
            '<soap:Header><cwmp:ID soap:mustUnderstand="1">rpc-%d</cwmp:ID></soap:Header>'
            '<soap:Body>%s</soap:Body></soap:Envelope>' % (n, body))


def gpv(names):
    return ('<cwmp:GetParameterValues><ParameterNames soapenc:arrayType="xsd:string[%d]">%s</ParameterNames>'
            '</cwmp:GetParameterValues>' % (len(names), "".join("<string>%s</string>" % n for n in names)))


def spv(*pairs):
    return ('<cwmp:SetParameterValues><ParameterList soapenc:arrayType="cwmp:ParameterValueStruct[%d]">%s'
            '</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>'
            % (len(pairs), "".join('<ParameterValueStruct><Name>%s</Name><Value xsi:type="xsd:%s">%s</Value>'
                                   '</ParameterValueStruct>' % p for p in pairs)))


def obj(method, name):
    return "<cwmp:%s><ObjectName>%s</ObjectName><ParameterKey>k</ParameterKey></cwmp:%s>" % (method, name, method)


def main():
    out = sys.argv[1]
    s = lambda name, value: (name, "string", value)
    first = [gpv(READ),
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
             gpv(READ)]
    second = [gpv([CD1 + ".WANDSLLinkConfig.LinkType"])]
    n = 0
    sessions = []
    for user, pw, rpcs, event in (("acs0", "pw0", first, "0 BOOTSTRAP"), ("acs0", "pw0", second, "6 CONNECTION REQUEST")):
        bodies = []
        for r in rpcs:
            n += 1
            bodies.append(env(n, r))
            with open(os.path.join(out, "sent-%d.xml" % n), "w") as f:
                f.write(env(n, r))
        sessions.append({"user": user, "password": pw, "rpcs": bodies, "event": event})
    with open(os.path.join(out, "sessions.json"), "w") as f:
        json.dump(sessions, f)
    with open(os.path.join(out, "first.count"), "w") as f:
        f.write("%d\n" % len(first))


if __name__ == "__main__":
    main()
