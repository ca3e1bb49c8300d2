#!/usr/bin/env bash
# The real agent on the shipped param.xml in the sandbox of scripts/run.sh,
# against an ACS that checks Digest on every request (digest_acs.py):
# credentials of 256 characters for the ACS and for connection requests
# work both ways, a changed Username takes effect from the next session
# only, a longer one is refused; a SetParameterValues with a bad value
# changes nothing (the SSID stays, in the read-back and in hostapd's file)
# and names every value in error; an impossible date is refused. Every
# envelope either side sends passes the CWMP schema.
# usage: device_cwmp_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

schemas=
for d in "$src/../shared/schemas" /work/shared/schemas; do
  [ -s "$d/cwmp-envelope.xsd" ] && { schemas=$d; break; }
done
[ -n "$schemas" ] || { echo "no CWMP schema"; exit 77; }

export RUN_AGENT=agent
sandbox_start -p -a || fail "the sandbox did not come up"
has_wanif() { wanif=$("$root/cli" query rfc2684-0:iface | sed 's/^[^=]*=//') && [ -n "$wanif" ]; }
within 30 has_wanif || fail "rfc2684-0 has no interface"
leased() { "$root/in" ip -4 route show default | grep -q .; }
within 90 leased || fail "no default route: $("$root/in" ip -4 route)"
"$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null
informed() { grep -q "	Inform	" "$root/var/acs/summary.log" 2>/dev/null; }
within 60 informed || fail "the agent did not inform the first ACS"

acs=$root/var/dacs
mkdir -p "$acs"
ssid_line() { grep '^ssid=' "$root/var/hostapd.conf.wl0" 2>/dev/null || true; }
ssid_before=$(ssid_line)
# The sessions: the first with short credentials sets 256-character ones
# and tries the refused values; the second, opened by a connection request
# with the new connection-request credentials, answers with the new ACS ones.
python3 - "$acs" <<'EOF'
import json, os, sys
out = sys.argv[1]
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
def spv(*pairs):
    return ('<cwmp:SetParameterValues><ParameterList soapenc:arrayType="cwmp:ParameterValueStruct[%d]">%s'
            '</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>'
            % (len(pairs), "".join('<ParameterValueStruct><Name>%s</Name><Value%s>%s</Value></ParameterValueStruct>'
                                   % (n, ' xsi:type="xsd:%s"' % t if t else "", v) for n, t, v in pairs)))
ms, igd = "InternetGatewayDevice.ManagementServer.", "InternetGatewayDevice."
wlan, host = igd + "LANDevice.1.WLANConfiguration.1.", igd + "LANDevice.1.LANHostConfigManagement."
mtu = igd + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.MaxMTUSize"
u1, p1, c1, d1 = "U" * 256, "P" * 256, "C" * 256, "D" * 256
first = [gpv(ms + "ConnectionRequestURL", wlan + "SSID", ms + "PeriodicInformTime"),
         spv((ms + "Username", "string", u1)),
         spv((ms + "Password", "string", p1)),
         spv((ms + "ConnectionRequestUsername", "string", c1), (ms + "ConnectionRequestPassword", "string", d1)),
         spv((ms + "Username", "string", u1 + "x"), (ms + "ConnectionRequestUsername", "string", c1 + "x")),
         spv((wlan + "SSID", "string", "x"), (mtu, "unsignedInt", "1541")),
         spv((mtu, "unsignedInt", "1541"), (wlan + "SSID", "string", "x")),
         spv((wlan + "SSID", "string", "x"), (host + "MinAddress", "string", "10.9.9.10")),
         spv((wlan + "Channel", "", "abc"), (mtu, "unsignedInt", "1541"), (host + "DHCPServerEnable", "", "maybe"),
             (ms + "PeriodicInformTime", "", "yesterday"), (host + "MinAddress", "string", "10.9.9.10")),
         spv((host + "IPInterface.1.IPInterfaceIPAddress", "string", "192.168.1.1"),
             (host + "MinAddress", "string", "10.9.9.10"), (host + "MaxAddress", "string", "10.9.9.20")),
         spv((ms + "PeriodicInformTime", "", "2026-02-30T10:00:00Z")),
         gpv(wlan + "SSID", ms + "Username", ms + "ConnectionRequestUsername", ms + "PeriodicInformTime")]
second = [gpv(ms + "Username")]
n = 0
sessions = []
for user, pw, rpcs, event in (("acs0", "pw0", first, "0 BOOTSTRAP"), (u1, p1, second, "6 CONNECTION REQUEST")):
    bodies = []
    for r in rpcs:
        n += 1
        bodies.append(env(n, r))
        open(os.path.join(out, "sent-%d.xml" % n), "w").write(env(n, r))
    sessions.append({"user": user, "password": pw, "rpcs": bodies, "event": event})
json.dump(sessions, open(os.path.join(out, "sessions.json"), "w"))
EOF
"$root/in" python3 "$src/agent/engine/tests/acs/digest_acs.py" "$acs" "$acs/sessions.json" 7549 >"$acs/out" 2>&1 &
acs_up() { [ -s "$acs/ready" ]; }
within 10 acs_up || fail "the Digest ACS did not start: $(cat "$acs/out")"
# No periodic sessions in between (any other session gets none of the
# scripted requests, but must check out all the same).
"$root/cli" command tr069-0:send_cli "8 0" >/dev/null || fail "send_cli refused"
for kv in "PERIODICINFORMENABLE 0" "ACSUSERNAME acs0" "ACSPASSWORD pw0" "ACSURL http://127.0.0.1:7549/acs"; do
  "$root/set_config" tr069-0 $kv >/dev/null || fail "$kv not set"
done
"$root/cli" command tr069-0:send_cli "1 http://127.0.0.1:7549/acs" >/dev/null || fail "send_cli refused"

# (the Inform, the empty post and the twelve answers)
taken() { [ "$(awk -F'\t' -v s="$1" '$2 == s && $5 == "ok"' "$acs/summary.log" 2>/dev/null | wc -l)" -ge "$2" ]; }
within 180 taken 1 14 || fail "the first session did not end: $(cat "$acs/summary.log" 2>/dev/null)"
xp() { xmllint --xpath "$1" "$2" 2>/dev/null; }
val() { xp "string(//*[local-name()='ParameterValueStruct'][*[local-name()='Name']='$1']/*[local-name()='Value'])" "$2"; }
faults() {  # name=code of every SetParameterValuesFault
  local i count
  count=$(xp "count(//*[local-name()='SetParameterValuesFault'])" "$1")
  for ((i = 1; i <= count; i++)); do
    echo "$(xp "string((//*[local-name()='SetParameterValuesFault'])[$i]/*[local-name()='ParameterName'])" "$1")=$(
      xp "string((//*[local-name()='SetParameterValuesFault'])[$i]/*[local-name()='FaultCode'])" "$1")"
  done
}
ms=InternetGatewayDevice.ManagementServer
wlan=InternetGatewayDevice.LANDevice.1.WLANConfiguration.1
host=InternetGatewayDevice.LANDevice.1.LANHostConfigManagement
mtu=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.MaxMTUSize
u1=$(printf 'U%.0s' {1..256}) c1=$(printf 'C%.0s' {1..256})
first=$(awk -F'\t' '$2 == 1 && $5 == "ok" { print $1; exit }' "$acs/summary.log")
resp() { echo "$acs/req-$(($1 + first + 1)).xml"; }  # the answer to the n-th envelope

# Every request of the session checked out against the credentials it
# began with, the answers to the Username and Password sets included: no
# challenge once it began.
[ "$(awk -F'\t' '$2 == 1 && $5 == "401"' "$acs/summary.log" | wc -l)" = 0 ] ||
  fail "the first session's requests: $(cat "$acs/summary.log")"
for n in 2 3 4; do
  [ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$(resp $n)")" = 0 ] ||
    fail "set $n: $(cat "$(resp $n)")"
done
ssid=$(val "$wlan.SSID" "$(resp 1)") pit=$(val "$ms.PeriodicInformTime" "$(resp 1)")
crurl=$(val "$ms.ConnectionRequestURL" "$(resp 1)")
[ -n "$ssid" ] && [ "$ssid" != x ] && [ -n "$crurl" ] || fail "the first read: $(cat "$(resp 1)")"
expect_faults() {  # n NAME=CODE...: the n-th envelope's answer is 9003 with exactly these
  local n=$1 got
  shift
  got=$(faults "$(resp "$n")")
  [ "$(xp "string(//*[local-name()='Fault']/*[local-name()='detail']/*/FaultCode)" "$(resp "$n")")" = 9003 ] &&
    [ "$got" = "$(printf '%s\n' "$@")" ] || fail "envelope $n answered: $(cat "$(resp "$n")")"
}
expect_faults 5 "$ms.Username=9007" "$ms.ConnectionRequestUsername=9007"
expect_faults 6 "$mtu=9007"
expect_faults 7 "$mtu=9007"
expect_faults 8 "$host.MinAddress=9007"
expect_faults 9 "$wlan.Channel=9007" "$mtu=9007" "$host.DHCPServerEnable=9007" "$ms.PeriodicInformTime=9007" \
  "$host.MinAddress=9007"
# The LAN's own address as it is beside two bad pool values: each bad one
# is named, the good one not.
expect_faults 10 "$host.MinAddress=9007" "$host.MaxAddress=9007"
expect_faults 11 "$ms.PeriodicInformTime=9007"
last=$(resp 12)
[ "$(val "$wlan.SSID" "$last")" = "$ssid" ] && [ "$(val "$ms.Username" "$last")" = "$u1" ] &&
  [ "$(val "$ms.ConnectionRequestUsername" "$last")" = "$c1" ] && [ "$(val "$ms.PeriodicInformTime" "$last")" = "$pit" ] ||
  fail "the read-back: $(cat "$last")"
[ "$("$root/get_config" wireless_ap-0 ssid | tail -n 1)" = "$ssid" ] || fail "wireless_ap-0's ssid changed"
! grep -q '2026-02-30' "$root/etc/tr069/agent.conf" || fail "the impossible date was stored"

# A connection request with the 256-character credentials opens the second
# session, whose every request answers with the 256-character ACS ones.
path=/${crurl#http://*/}
out=$("$root/in" python3 "$src/agent/engine/tests/crs_client.py" "http://127.0.0.1:1050$path" \
  "$c1" "$(printf 'D%.0s' {1..256})" python 2>&1) || fail "the connection request: $out"
[ "$out" = "200 Connection Request OK" ] || fail "the connection request answered: $out"
within 120 taken 2 3 || fail "the second session did not end: $(cat "$acs/summary.log")"
second=$(awk -F'\t' '$2 == 2 && $5 == "ok" { print $1 }' "$acs/summary.log" | head -1)
grep -q "6 CONNECTION REQUEST" "$acs/req-$second.xml" || fail "no connection request event: $(cat "$acs/req-$second.xml")"
awk -F'\t' '$2 == 2 && $5 == "ok" && $4 != 256 { bad = 1 } END { exit bad }' "$acs/summary.log" ||
  fail "the second session's user names: $(cat "$acs/summary.log")"
[ "$(val "$ms.Username" "$acs/req-$((second + 2)).xml")" = "$u1" ] || fail "the second read"

# No apply of a refused request ran: hostapd's file keeps its SSID.
[ "$(ssid_line)" = "$ssid_before" ] || fail "hostapd's file: '$(ssid_line)', was '$ssid_before'"
lint() {  # the CWMP 1.0 schema declares arrays without xsi:type="SOAP-ENC:Array", which ACSs expect
  local out
  sed 's/ xsi:type="SOAP-ENC:Array"//g' "$1" >"$test_tmp/lint.xml"
  out=$(XML_CATALOG_FILES=$schemas/catalog.xml xmllint --noout --nonet --schema "$schemas/cwmp-envelope.xsd" \
    "$test_tmp/lint.xml" 2>&1) || fail "$1 is no valid CWMP envelope: $out"
}
for f in "$acs"/req-*.xml "$acs"/sent-*.xml; do
  [ ! -s "$f" ] || lint "$f"
done
echo PASS
