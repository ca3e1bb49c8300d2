#!/usr/bin/env bash
# The real agent on the shipped param.xml in the sandbox of scripts/run.sh
# (with the event probe and the scripted ACS): its Inform carries the OUI
# and wan-0's address, and the session ends with the empty post; then a
# whole-tree read, refused values and a Forwarding entry made, written,
# read and routed in a second session. Every envelope
# the agent sends passes the CWMP schema. The device functions behind it
# are checked on the shared sandbox (device_wan_sandbox_test.sh).
# usage: device_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

export RUN_AGENT=agent
sandbox_start -p -a || fail "the sandbox did not come up"

# wan-0 (DSL, DHCP over pvc-0 and rfc2684-0) gets its lease from the isp,
# and with it the default route that tr069-0 waits for.
# (rfc2684-0 names it once it has made it, which may be after the sandbox
# says it runs)
has_wanif() { wanif=$("$root/cli" query rfc2684-0:iface | sed 's/^[^=]*=//') && [ -n "$wanif" ]; }
within 30 has_wanif || fail "rfc2684-0 has no interface"
leased() {
  addr=$("$root/in" ip -4 -o addr show dev "$wanif" | awk '{ split($4, a, "/"); print a[1]; exit }')
  [ -n "$addr" ] && "$root/in" ip -4 route show default | grep -q .
}
within 90 leased || fail "no address or default route on $wanif: $("$root/in" ip -4 addr; "$root/in" ip -4 route)"

# The agent starts as the gateway assignment makes it (timer 5, sent by the
# probe).
"$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null

# The real agent's Inform: the OUI, wan-0's address under the connection
# path the "wandev" role names, and the session's empty answer 204.
informed() { grep -q "	Inform	" "$root/var/acs/summary.log" 2>/dev/null; }
within 60 informed || fail "no Inform: $(cat "$root/var/log/"*agent* 2>/dev/null | tail -20)"
inform_n=$(awk -F'\t' '$5 == "Inform" { print $1; exit }' "$root/var/acs/summary.log")
body=$(cat "$root/var/acs/req-$inform_n.xml")
grep -q '<OUI>02C0DE</OUI>' <<<"$body" || fail "no OUI in the Inform: $body"
grep -q "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress</Name>" <<<"$body" ||
  fail "no ExternalIPAddress path in the Inform: $body"
grep -q "<Value[^>]*>$addr</Value>" <<<"$body" || fail "no $addr in the Inform: $body"
# The request after the Inform on its connection: the empty post the script
# answers with 204.
ended() { awk -F'\t' -v n="$inform_n" '$1 == n { c = $10 } $1 == n + 1 && $5 == "-" && $6 == 0 && $10 == c' "$root/var/acs/summary.log" | grep -q .; }
within 30 ended || fail "the session did not end with the empty post: $(cat "$root/var/acs/summary.log")"
! grep -q '"error"' "$root/var/acs/requests.log" || fail "the ACS saw an error: $(cat "$root/var/acs/requests.log")"

# A second session, with an ACS of the test's own on port 7548: a
# whole-tree read of the shipped tree, then single-parameter sets of values
# the device cannot take, each to be answered 9007 (a wrong value, not a
# device fault). Every message of the agent must be a CWMP envelope the
# schema takes.
schemas=
for d in "$src/../shared/schemas" /work/shared/schemas; do
  [ -s "$d/cwmp-envelope.xsd" ] && { schemas=$d; break; }
done
[ -n "$schemas" ] || fail "no CWMP schema"
acs2=$root/var/acs2
mkdir -p "$acs2"
wlan=InternetGatewayDevice.LANDevice.1.WLANConfiguration.1
hostcfg=InternetGatewayDevice.LANDevice.1.LANHostConfigManagement
wanip=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1
# name|type|value (no type: a Value without xsi:type, as "abc" is no
# unsignedInt the schema takes)
refused=("$hostcfg.MinAddress|string|1.2.3.4;touch /tmp/x" "$hostcfg.MaxAddress|string|192.168.1.300"
  "$hostcfg.MaxAddress|string|\$(touch /tmp/x)" "$wlan.SSID|string|$(printf 's%.0s' {1..33})"
  "$wlan.Channel||abc" "$wlan.Channel|unsignedInt|999" "$wanip.MaxMTUSize|unsignedInt|99999"
  "InternetGatewayDevice.ManagementServer.PeriodicInformInterval|unsignedInt|0")
# Then a Forwarding entry made and written as an ACS does (its metric left
# to the default), read back, and a second one deleted as soon as it is made.
fwd=InternetGatewayDevice.Layer3Forwarding.Forwarding
wangw=$("$root/in" ip -4 route show default | sed -n 's/^default via \([0-9.]*\).*/\1/p' | head -1)
[ -n "$wangw" ] || fail "no default route: $("$root/in" ip -4 route)"
printf '%s\n' "${refused[@]}" | FWD_GW=$wangw python3 -c '
import json, sys
from xml.sax.saxutils import escape
def env(n, method):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope"
            " xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
            " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\""
            " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
            "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">rpc-%d</cwmp:ID></soap:Header>"
            "<soap:Body>%s</soap:Body></soap:Envelope>" % (n, method))
rpcs = [("<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[1]\">"
         "<string>InternetGatewayDevice.</string></ParameterNames></cwmp:GetParameterValues>",
         "GetParameterValuesResponse")]
for line in sys.stdin.read().splitlines():
    name, kind, value = line.split("|", 2)
    rpcs.append(("<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[1]\">"
                 "<ParameterValueStruct><Name>%s</Name><Value%s>%s</Value></ParameterValueStruct>"
                 "</ParameterList><ParameterKey>refused</ParameterKey></cwmp:SetParameterValues>"
                 % (name, " xsi:type=\"xsd:%s\"" % kind if kind else "", escape(value)), "Fault"))
import os
fwd, l3 = "InternetGatewayDevice.Layer3Forwarding.Forwarding.", "InternetGatewayDevice.Layer3Forwarding."
def gpv(name):
    return ("<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[1]\"><string>%s</string>"
            "</ParameterNames></cwmp:GetParameterValues>" % name, "GetParameterValuesResponse")
def obj(method, name):
    return ("<cwmp:%s><ObjectName>%s</ObjectName><ParameterKey>fwd</ParameterKey></cwmp:%s>" % (method, name, method),
            method + "Response")
fields = [("DestIPAddress", "10.9.0.0"), ("DestSubnetMask", "255.255.0.0"), ("GatewayIPAddress", os.environ["FWD_GW"]),
          ("Interface", "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1")]
rpcs += [obj("AddObject", fwd), gpv(l3),
         ("<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[4]\">" +
          "".join("<ParameterValueStruct><Name>%s1.%s</Name><Value xsi:type=\"xsd:string\">%s</Value>"
                  "</ParameterValueStruct>" % (fwd, n, v) for n, v in fields) +
          "</ParameterList><ParameterKey>fwd</ParameterKey></cwmp:SetParameterValues>", "SetParameterValuesResponse"),
         gpv(l3), obj("AddObject", fwd), obj("DeleteObject", fwd + "2."), gpv(l3 + "ForwardNumberOfEntries")]
steps = [{"expect": "Inform"}, {"inform_response": 1}, {"expect": ""}]
for n, (method, answer) in enumerate(rpcs, 1):
    steps += [{"inform_response": 0, "raw_body": env(n, method)}, {"expect": answer}]
    # each envelope the agent is sent, for the schema check below
    open(os.path.join(os.path.dirname(sys.argv[1]), "sent-%d.xml" % n), "w").write(env(n, method))
json.dump([steps + [{"empty": 204}, {"close": True}]], open(sys.argv[1], "w"))
' "$acs2/scripts.json"
"$root/in" python3 "$src/agent/engine/tests/acs/scripted_acs.py" "$acs2" "$acs2/scripts.json" 7548 \
  >"$acs2/out" 2>&1 &
acs2_up() { [ -s "$acs2/ready" ]; }
within 10 acs2_up || fail "the second ACS did not start: $(cat "$acs2/out")"
# The agent takes the new URL at its next session, which the queue's "1"
# (a bootstrap) starts.
"$root/set_config" tr069-0 ACSURL http://127.0.0.1:7548/acs >/dev/null || fail "ACSURL not set"
"$root/cli" command tr069-0:send_cli "1 http://127.0.0.1:7548/acs" >/dev/null || fail "send_cli refused"
want=$((${#refused[@]} + 10))  # Inform, the empty post, the read, the sets, the Forwarding steps
answered() { [ -f "$acs2/summary.log" ] && [ "$(wc -l <"$acs2/summary.log")" -ge "$want" ]; }
within 120 answered || fail "the second session did not end: $(cat "$acs2/requests.log" 2>/dev/null)"
! grep -q '"error"' "$acs2/requests.log" || fail "the second ACS saw an error: $(cat "$acs2/requests.log")"
lint() {  # the CWMP 1.0 schema declares arrays without xsi:type="SOAP-ENC:Array", which ACSs expect
  local out
  sed 's/ xsi:type="SOAP-ENC:Array"//g' "$1" >"$test_tmp/lint.xml"
  out=$(XML_CATALOG_FILES=$schemas/catalog.xml xmllint --noout --nonet --schema "$schemas/cwmp-envelope.xsd" \
    "$test_tmp/lint.xml" 2>&1) || fail "$1 is no valid CWMP envelope: $out"
}
xp() { xmllint --xpath "$1" "$2" 2>/dev/null; }
for f in "$root"/var/acs/req-*.xml "$acs2"/req-*.xml "$acs2"/sent-*.xml; do
  [ ! -s "$f" ] || lint "$f"
done
gpv=$acs2/req-3.xml
[ "$(xp "count(//*[local-name()='ParameterValueStruct'])" "$gpv")" -gt 200 ] || fail "a short whole-tree read: $gpv"
[ "$(xp "count(//*[local-name()='Value'][not(@*[local-name()='type'])])" "$gpv")" = 0 ] ||
  fail "a value without its type in $gpv"
pit=$(xp "string(//*[local-name()='ParameterValueStruct'][*[local-name()='Name']="\
"'InternetGatewayDevice.ManagementServer.PeriodicInformTime']/*[local-name()='Value'])" "$gpv")
[ "$pit" = 0001-01-01T00:00:00Z ] || fail "PeriodicInformTime read as '$pit'"
for i in "${!refused[@]}"; do
  body=$acs2/req-$((i + 4)).xml
  code=$(xp "string(//*[local-name()='SetParameterValuesFault']/*[local-name()='FaultCode'])" "$body")
  [ "$code" = 9007 ] || fail "${refused[$i]} answered $code, not 9007: $(cat "$body")"
done
[ "$("$root/get_config" wireless_core-0 channel | tail -n 1)" != 999 ] || fail "channel 999 was stored"
# The Forwarding steps, numbered after the sets.
req() { echo "$acs2/req-$((${#refused[@]} + 3 + $1)).xml"; }
val() { xp "string(//*[local-name()='ParameterValueStruct'][*[local-name()='Name']='$1']/*[local-name()='Value'])" "$2"; }
n=$(xp "string(//*[local-name()='InstanceNumber'])" "$(req 1)")
[ "$n" = 1 ] || fail "AddObject answered instance '$n': $(cat "$(req 1)")"
[ "$(val "InternetGatewayDevice.Layer3Forwarding.ForwardNumberOfEntries" "$(req 2)")" = 1 ] &&
  [ "$(val "$fwd.1.ForwardingMetric" "$(req 2)")" = -1 ] || fail "the new entry is not listed: $(cat "$(req 2)")"
[ "$(xp "string(//*[local-name()='Status'])" "$(req 3)")" = 0 ] || fail "the set: $(cat "$(req 3)")"
[ "$(val "$fwd.1.DestIPAddress" "$(req 4)")" = 10.9.0.0 ] && [ "$(val "$fwd.1.GatewayIPAddress" "$(req 4)")" = "$wangw" ] &&
  [ "$(val "$fwd.1.ForwardingMetric" "$(req 4)")" = -1 ] || fail "the written entry: $(cat "$(req 4)")"
[ "$(xp "string(//*[local-name()='InstanceNumber'])" "$(req 5)")" = 2 ] || fail "the second AddObject: $(cat "$(req 5)")"
[ "$(xp "string(//*[local-name()='Status'])" "$(req 6)")" = 0 ] || fail "the DeleteObject: $(cat "$(req 6)")"
[ "$(val "InternetGatewayDevice.Layer3Forwarding.ForwardNumberOfEntries" "$(req 7)")" = 1 ] ||
  fail "after the delete: $(cat "$(req 7)")"
routed() { "$root/in" ip route | grep -q "^10.9.0.0/16 via $wangw "; }
within 30 routed || fail "the entry was not routed: $("$root/in" ip route)"

echo PASS
