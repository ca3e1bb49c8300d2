"""What the ACSs of the agent's sandbox tests send: CWMP envelopes, the
RPCs in them, and the sessions file of digest_acs.py."""
import json
import os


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


def obj(method, name, key="k"):
    return "<cwmp:%s><ObjectName>%s</ObjectName><ParameterKey>%s</ParameterKey></cwmp:%s>" % (method, name, key,
                                                                                               method)


def write_sessions(out, sessions):
    """Writes OUT/sessions.json of the (user, password, rpcs, event[, hold])
    sessions and OUT/sent-<n>.xml of every envelope, numbered across them;
    hold: the request held until the test lets it go (digest_acs.py)."""
    n = 0
    played = []
    for user, pw, rpcs, event, *hold in sessions:
        bodies = []
        for r in rpcs:
            n += 1
            bodies.append(env(n, r))
            with open(os.path.join(out, "sent-%d.xml" % n), "w") as f:
                f.write(bodies[-1])
        played.append({"user": user, "password": pw, "rpcs": bodies, "event": event})
        if hold:
            played[-1]["hold"] = hold[0]
    with open(os.path.join(out, "sessions.json"), "w") as f:
        json.dump(played, f)
