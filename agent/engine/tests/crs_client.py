#!/usr/bin/python3
# Connection requests as an ACS sends them, for the server's checks:
#   crs_client.py URL USER PASSWORD python
#       one request through urllib's HTTPDigestAuthHandler; prints the status
#   crs_client.py URL USER PASSWORD interleave
#       two challenges first, then the answer to each; prints both statuses
#   crs_client.py URL USER PASSWORD variants
#       answers a challenge each with algorithm md5, with qop auth-int, then
#       as curl does; prints the three statuses
import hashlib
import re
import sys
import urllib.error
import urllib.parse
import urllib.request


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def challenge(url):
    try:
        urllib.request.urlopen(url, timeout=10)
    except urllib.error.HTTPError as e:
        return re.search(r'nonce="([^"]*)"', e.headers["WWW-Authenticate"]).group(1)
    sys.exit("no challenge")


def answer(url, user, password, nonce, algorithm="MD5", qop="auth"):
    uri = urllib.parse.urlsplit(url).path
    cnonce, nc = "0a4f113b", "00000001"
    ha1 = md5("%s:DigAuth:%s" % (user, password))
    ha2 = md5("GET:" + uri + (":" + md5("") if qop == "auth-int" else ""))
    resp = md5(":".join([ha1, nonce, nc, cnonce, qop, ha2]))
    auth = ('Digest username="%s", realm="DigAuth", nonce="%s", uri="%s", algorithm=%s, qop=%s, '
            'nc=%s, cnonce="%s", response="%s"' % (user, nonce, uri, algorithm, qop, nc, cnonce, resp))
    req = urllib.request.Request(url, headers={"Authorization": auth})
    try:
        return urllib.request.urlopen(req, timeout=10).status
    except urllib.error.HTTPError as e:
        return e.code


url, user, password, mode = sys.argv[1:5]
if mode == "python":
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, url, user, password)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(mgr))
    r = opener.open(url, timeout=10)
    print(r.status, r.read().decode())
elif mode == "variants":
    print(answer(url, user, password, challenge(url), algorithm="md5"),
          answer(url, user, password, challenge(url), qop="auth-int"),
          answer(url, user, password, challenge(url)))
else:
    first, second = challenge(url), challenge(url)
    print(answer(url, user, password, first), answer(url, user, password, second))
