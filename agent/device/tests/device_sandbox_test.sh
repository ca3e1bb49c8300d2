#!/usr/bin/env bash
# The real agent on the shipped param.xml in the sandbox of scripts/run.sh
# (with the event probe and the scripted ACS): its Inform carries the OUI
# and wan-0's address, and the session ends with the empty post; then a
# whole-tree read, refused values and a Forwarding entry made, written,
# read and routed in a second session; last, writes after a configuration
# Download in one session refused, the restore and its restart run. Every
# envelope the agent sends passes the CWMP schema. The device functions behind it
# are checked on the shared sandbox (device_wan_sandbox_test.sh).
# usage: device_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/agent/device/tests/acs_sandbox_lib.sh"

agent_sandbox_start
addressed() { addr=$("$root/in" ip -4 -o addr show dev "$wanif" | awk '{ split($4, a, "/"); print a[1]; exit }') && [ -n "$addr" ]; }
within 30 addressed || fail "no address on $wanif: $("$root/in" ip -4 addr)"

# The real agent's Inform: the OUI, wan-0's address under the connection
# path the "wandev" role names, and the session's empty answer 204.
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
cwmp_schemas || fail "no CWMP schema"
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
# session PORT DIR: the RPC bodies (one a line, a tab and the answer's
# method after each) on standard input played in one session of an ACS of
# the test's own; each envelope sent kept for the schema. The agent takes
# the new URL at its next session, which the queue's "1" (a bootstrap)
# starts.
session() {
  local port=$1 dir=$2 n
  mkdir -p "$dir"
  PYTHONPATH=$src/agent/device/tests python3 -c '
import json, os, sys
from acs_rpcs import env as envelope
out = os.path.dirname(sys.argv[1])
steps = [{"expect": "Inform"}, {"inform_response": 1}, {"expect": ""}]
for n, line in enumerate(sys.stdin.read().splitlines(), 1):
    method, answer = line.split("\t")
    env = envelope(n, method)
    steps += [{"inform_response": 0, "raw_body": env}, {"expect": answer}]
    open(os.path.join(out, "sent-%d.xml" % n), "w").write(env)
json.dump([steps + [{"empty": 204}, {"close": True}]], open(sys.argv[1], "w"))
' "$dir/scripts.json"
  n=$(($(ls "$dir"/sent-*.xml | wc -l) + 2))  # the Inform and the empty post too
  "$root/in" python3 "$src/agent/engine/tests/acs/scripted_acs.py" "$dir" "$dir/scripts.json" "$port" \
    >"$dir/out" 2>&1 &
  within 10 eval '[ -s "$dir/ready" ]' || fail "the ACS on $port did not start: $(cat "$dir/out")"
  "$root/set_config" tr069-0 ACSURL "http://127.0.0.1:$port/acs" >/dev/null || fail "ACSURL not set"
  "$root/cli" command tr069-0:send_cli "1 http://127.0.0.1:$port/acs" >/dev/null || fail "send_cli refused"
  within 120 eval '[ -f "$dir/summary.log" ] && [ "$(wc -l <"$dir/summary.log")" -ge "$n" ]' ||
    fail "the session on $port did not end: $(cat "$dir/requests.log" 2>/dev/null)"
  ! grep -q '"error"' "$dir/requests.log" || fail "the ACS on $port saw an error: $(cat "$dir/requests.log")"
}
# Applying routes of wan-0 asks wan-0 for its address, whose answer assigns
# the default gateway again, and tr069-0 restarts the agent 30 s after
# that. A session must not be cut by it: before the next one, the restart
# (after STARTS starts of the agent) and the new agent's Inform to the ACS
# in DIR are waited for, as long as each may take.
starts() { awk -F'\t' '$2 == "start" && $3 == "tr069-0"' "$root/var/log/pc.log" | wc -l; }
informs() { awk -F'\t' '$5 == "Inform"' "$1/summary.log" | wc -l; }
settled() {  # settled DIR STARTS
  local dir=$1 before=$2 seen
  within 45 eval '[ "$(starts)" -gt "$before" ]' || return 0
  seen=$(informs "$dir")
  within 30 eval '[ "$(informs "$dir")" -gt "$seen" ]' || true
}
printf '%s\n' "${refused[@]}" | FWD_GW=$wangw python3 -c '
import sys
from xml.sax.saxutils import escape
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
for method, answer in rpcs:
    print(method + "\t" + answer)
' | session 7548 "$acs2"
started=$(starts)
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

# Two more sessions, each with an ACS of its own: Forwarding entries keep
# their numbers for life. In the first, a port mapping, then entry A written
# without its metric and B with all five fields, both on the WAN connection's
# IP object; in the next, A, the port mapping (whose delete applies at once)
# and B deleted. No other entry is named by a count, so none is renumbered,
# hidden or made up, and the two routes come and go.
obj() { printf '<cwmp:%s><ObjectName>%s</ObjectName><ParameterKey>k</ParameterKey></cwmp:%s>\t%sResponse\n' "$1" "$2" "$1" "$1"; }
spv() {  # spv NAME=TYPE=VALUE...
  local f body=
  for f in "$@"; do
    IFS='=' read -r name type value <<<"$f"
    body+="<ParameterValueStruct><Name>$name</Name><Value xsi:type=\"xsd:$type\">$value</Value></ParameterValueStruct>"
  done
  printf '<cwmp:SetParameterValues><ParameterList soapenc:arrayType="cwmp:ParameterValueStruct[%d]">%s</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>\tSetParameterValuesResponse\n' $# "$body"
}
names() { printf '<cwmp:GetParameterNames><ParameterPath>%s</ParameterPath><NextLevel>true</NextLevel></cwmp:GetParameterNames>\tGetParameterNamesResponse\n' "$1"; }
values() { printf '<cwmp:GetParameterValues><ParameterNames soapenc:arrayType="xsd:string[1]"><string>%s</string></ParameterNames></cwmp:GetParameterValues>\tGetParameterValuesResponse\n' "$1"; }
# A and B take the next two route indexes: 3 and 4, after the two above.
a=3 b=4 acs3=$root/var/acs3 acs4=$root/var/acs4
settled "$acs2" "$started"
{
  obj AddObject "$wanip.PortMapping."
  obj AddObject "$fwd."
  spv "$fwd.$a.DestIPAddress=string=10.11.0.0" "$fwd.$a.DestSubnetMask=string=255.255.0.0" \
    "$fwd.$a.GatewayIPAddress=string=$wangw" "$fwd.$a.Interface=string=$wanip"
  obj AddObject "$fwd."
  spv "$fwd.$b.DestIPAddress=string=10.12.0.0" "$fwd.$b.DestSubnetMask=string=255.255.0.0" \
    "$fwd.$b.GatewayIPAddress=string=$wangw" "$fwd.$b.Interface=string=$wanip" "$fwd.$b.ForwardingMetric=int=3"
  values "$fwd.$a.Interface"
} | session 7549 "$acs3"
started3=$(starts)
inst() { xp "string(//*[local-name()='InstanceNumber'])" "$acs3/req-$1.xml"; }
pm=$(inst 3)
[ -n "$pm" ] && [ "$(inst 4)" = $a ] && [ "$(inst 6)" = $b ] ||
  fail "AddObject answered '$pm' '$(inst 4)' '$(inst 6)': $(cat "$acs3"/req-[346].xml)"
for r in 5 7; do
  [ "$(xp "string(//*[local-name()='Status'])" "$acs3/req-$r.xml")" = 0 ] || fail "a set: $(cat "$acs3/req-$r.xml")"
done
[ "$(val "$fwd.$a.Interface" "$acs3/req-8.xml")" = "$wanip" ] || fail "Interface read back: $(cat "$acs3/req-8.xml")"
both() { "$root/in" ip route | grep -q "^10.11.0.0/16 via $wangw " && "$root/in" ip route | grep -q "^10.12.0.0/16 via $wangw .*metric 3"; }
within 30 both || fail "A and B were not routed: $("$root/in" ip route)"
settled "$acs3" "$started3"
{
  obj DeleteObject "$fwd.$a."
  obj DeleteObject "$wanip.PortMapping.$pm."
  obj DeleteObject "$fwd.$b."
  names "$fwd."
} | session 7550 "$acs4"
started4=$(starts)
for r in 3 4 5; do
  [ "$(xp "string(//*[local-name()='Status'])" "$acs4/req-$r.xml")" = 0 ] || fail "a delete: $(cat "$acs4/req-$r.xml")"
done
[ "$(xp "count(//*[local-name()='ParameterInfoStruct'])" "$acs4/req-6.xml")" = 1 ] &&
  [ "$(xp "string(//*[local-name()='ParameterInfoStruct']/*[local-name()='Name'])" "$acs4/req-6.xml")" = "$fwd.1." ] ||
  fail "Forwarding lists other entries than $fwd.1. after the deletes: $(cat "$acs4/req-6.xml")"
gone() { ! "$root/in" ip route | grep -q "^10.1[12].0.0/16 "; }
within 30 gone || fail "A or B still routed: $("$root/in" ip route)"
for f in "$acs3"/req-*.xml "$acs3"/sent-*.xml "$acs4"/req-*.xml "$acs4"/sent-*.xml; do
  [ ! -s "$f" ] || lint "$f"
done

# Last, as it restarts the gateway: a backup of this device downloaded in
# a session, then a ProvisioningCode set and a port mapping added. The
# restore runs at the session's end and the gateway restarts on it, so
# both are refused (9001) rather than answered and lost; the code and the
# ParameterKey read as the backup and the last session left them.
"$root/set_config" tr069-0 provisioningcode backed-up >/dev/null || fail "provisioningcode not set"
"$root/cli" command cfgmgr-0:save >/dev/null || fail "cfgmgr-0 did not save"
[ "$("$root/cli" command cfgmgr-0:backup_extracted_file | sed 's/^[^=]*=//')" = 0 ] || fail "no backup"
# (the ACS keeps its logs outside the root, which the restart clears)
files=$root/var/files acs5=$test_tmp/acs5
mkdir -p "$files"
mv "$root/var/tmp/config.bin" "$files/config.bin"
"$root/in" python3 -m http.server 8090 --bind 127.0.0.1 --directory "$files" >"$test_tmp/files.out" 2>&1 &
serving() { "$root/in" python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8090), 1)' 2>/dev/null; }
within 10 serving || fail "the file server did not start: $(cat "$test_tmp/files.out")"
key=$(sed -n 2p "$root/etc/tr069/agent.conf")
settled "$acs4" "$started4"
{
  printf '<cwmp:Download><CommandKey>restore</CommandKey><FileType>3 Vendor Configuration File</FileType><URL>http://127.0.0.1:8090/config.bin</URL><Username></Username><Password></Password><FileSize>%d</FileSize><TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL></cwmp:Download>\tDownloadResponse\n' \
    "$(stat -c %s "$files/config.bin")"
  printf '<cwmp:SetParameterValues><ParameterList soapenc:arrayType="cwmp:ParameterValueStruct[1]"><ParameterValueStruct><Name>InternetGatewayDevice.DeviceInfo.ProvisioningCode</Name><Value xsi:type="xsd:string">after-restore</Value></ParameterValueStruct></ParameterList><ParameterKey>after-restore</ParameterKey></cwmp:SetParameterValues>\tFault\n'
  printf '<cwmp:AddObject><ObjectName>%s</ObjectName><ParameterKey>after-restore</ParameterKey></cwmp:AddObject>\tFault\n' \
    "$wanip.PortMapping."
} | session 7552 "$acs5"
for r in 4 5; do
  code=$(xp "string(//*[local-name()='Fault']/*[local-name()='detail']/*/FaultCode)" "$acs5/req-$r.xml")
  [ "$code" = 9001 ] || fail "a write after the Download answered '$code': $(cat "$acs5/req-$r.xml")"
done
for f in "$acs5"/req-*.xml "$acs5"/sent-*.xml; do
  [ ! -s "$f" ] || lint "$f"
done
rebooted() { grep -q '^Gateway running again: boot 2' "$log"; }
within 120 rebooted || fail "no restart after the restore: $(tail -5 "$log")"
[ "$("$root/get_config" tr069-0 provisioningcode | tail -n 1)" = backed-up ] ||
  fail "the restored ProvisioningCode: $("$root/get_config" tr069-0 provisioningcode)"
[ "$(sed -n 2p "$root/etc/tr069/agent.conf")" = "$key" ] ||
  fail "the ParameterKey after the refused requests: $(cat "$root/etc/tr069/agent.conf")"

echo PASS
