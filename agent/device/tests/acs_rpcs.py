"""What the ACSs of the agent's sandbox tests send: CWMP envelopes, the
RPCs in them, and the sessions file of digest_acs.py, with the builder of
the RPCs made from the agent's answers."""
import json
import os
import re
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape


def env(n, body):
    return ('<?xml version="1.0" encoding="UTF-8"?><soap:Envelope'
            ' xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/"'
            ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:cwmp="urn:dslforum-org:cwmp-1-0">'
            '<soap:Header><cwmp:ID soap:mustUnderstand="1">rpc-%d</cwmp:ID></soap:Header>'
            '<soap:Body>%s</soap:Body></soap:Envelope>' % (n, body))


def gpv(*names):
    return ('<cwmp:GetParameterValues><ParameterNames soapenc:arrayType="xsd:string[%d]">%s</ParameterNames>'
            '</cwmp:GetParameterValues>' % (len(names), "".join("<string>%s</string>" % n for n in names)))


def spv(*pairs, key="k"):
    """pairs of (name, type, value); no type: a Value without xsi:type."""
    return ('<cwmp:SetParameterValues><ParameterList soapenc:arrayType="cwmp:ParameterValueStruct[%d]">%s'
            '</ParameterList><ParameterKey>%s</ParameterKey></cwmp:SetParameterValues>'
            % (len(pairs), "".join('<ParameterValueStruct><Name>%s</Name><Value%s>%s</Value></ParameterValueStruct>'
                                   % (n, ' xsi:type="xsd:%s"' % t if t else "", v) for n, t, v in pairs), key))


def gpn(path, next_level=False):
    return ('<cwmp:GetParameterNames><ParameterPath>%s</ParameterPath><NextLevel>%d</NextLevel>'
            '</cwmp:GetParameterNames>' % (path, next_level))


def send_back(names, values):
    """A SetParameterValues, made when due, of every writable value as the
    session's answer number VALUES (a GetParameterValuesResponse) read it,
    writability from answer NAMES (a GetParameterNamesResponse), with the
    ParameterKey read; secrets, tests' states and the configuration file
    left out."""
    return {"send_back": [names, values]}


# What an ACS does not send back: secrets read as empty, a test's state
# (setting it starts the test) and the configuration file.
NOT_SENT = re.compile(r"(Password|Passphrase|\.WEPKey|\.PreSharedKey|\.DiagnosticsState|\.ConfigFile)$")


def _structs(body, tag):
    for e in ET.fromstring(body).iter():
        if e.tag.rsplit("}", 1)[-1] == tag:
            yield {c.tag.rsplit("}", 1)[-1]: c for c in e}


def read_values(body):
    """name: (type without its prefix, value) of a GetParameterValuesResponse."""
    xsi = "{http://www.w3.org/2001/XMLSchema-instance}type"
    return {s["Name"].text: ((s["Value"].get(xsi) or ":string").split(":")[-1], s["Value"].text or "")
            for s in _structs(body, "ParameterValueStruct")}


def writable(body):
    return {s["Name"].text for s in _structs(body, "ParameterInfoStruct") if s["Writable"].text in ("1", "true")}


def sent_back(names_body, values_body):
    """The (name, type, value) that send_back sends, in read order."""
    names = writable(names_body)
    return [(n, t, v) for n, (t, v) in read_values(values_body).items() if n in names and not NOT_SENT.search(n)]


def build(rpc, answers):
    """digest_acs.py's builder of the RPCs that are objects."""
    names, values = (answers[i] for i in rpc["send_back"])
    key = read_values(values).get("InternetGatewayDevice.ManagementServer.ParameterKey", ("", ""))[1]
    return env(rpc["n"], spv(*((n, t, escape(v)) for n, t, v in sent_back(names, values)), key=escape(key)))


def obj(method, name, key="k"):
    return "<cwmp:%s><ObjectName>%s</ObjectName><ParameterKey>%s</ParameterKey></cwmp:%s>" % (method, name, key,
                                                                                               method)


def write_sessions(out, sessions):
    """Writes OUT/sessions.json of the (user, password, rpcs, event[, hold])
    sessions and OUT/sent-<n>.xml of every envelope, numbered across them (an
    RPC that is made when due gets its number, and its file then); hold: the
    request held until the test lets it go (digest_acs.py)."""
    n = 0
    played = []
    for user, pw, rpcs, event, *hold in sessions:
        bodies = []
        for r in rpcs:
            n += 1
            if not isinstance(r, str):
                bodies.append(dict(r, n=n))
                continue
            bodies.append(env(n, r))
            with open(os.path.join(out, "sent-%d.xml" % n), "w") as f:
                f.write(bodies[-1])
        played.append({"user": user, "password": pw, "rpcs": bodies, "event": event})
        if hold:
            played[-1]["hold"] = hold[0]
    with open(os.path.join(out, "sessions.json"), "w") as f:
        json.dump(played, f)
