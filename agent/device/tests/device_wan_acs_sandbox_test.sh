#!/usr/bin/env bash
# The WAN side from an ACS: the real agent on the shipped param.xml in the
# sandbox of scripts/run.sh, against the Digest ACS (digest_acs.py). An
# empty or unknown default-connection list and a new link type beside a
# refused value are refused with the WAN as it was, and a connection
# request still opens a session; a refused default-connection list answers
# at once and its own list changes nothing; a refused request leaves
# DNSServers, whose empty read is taken back; ConnectionType and the IP
# MaxMTUSize take only what they read; connection devices keep their
# numbers when one before them is deleted.
# usage: device_wan_acs_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

export RUN_AGENT=agent
sandbox_start -p -a || fail "the sandbox did not come up"
has_wanif() { wanif=$("$root/cli" query rfc2684-0:iface | sed 's/^[^=]*=//') && [ -n "$wanif" ]; }
within 30 has_wanif || fail "rfc2684-0 has no interface"
leased() { "$root/in" ip -4 route show default | grep -q .; }
within 90 leased || fail "no default route: $("$root/in" ip -4 route)"
"$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null
informed() { grep -q "	Inform	" "$root/var/acs/summary.log" 2>/dev/null; }
within 60 informed || fail "the agent did not inform the first ACS"

acs=$root/var/wacs
mkdir -p "$acs"
python3 "$src/agent/device/tests/wan_acs_sessions.py" "$acs"
"$root/in" python3 "$src/agent/engine/tests/acs/digest_acs.py" "$acs" "$acs/sessions.json" 7551 >"$acs/out" 2>&1 &
acs_up() { [ -s "$acs/ready" ]; }
within 10 acs_up || fail "the Digest ACS did not start: $(cat "$acs/out")"
"$root/cli" command tr069-0:send_cli "8 0" >/dev/null || fail "send_cli refused"
for kv in "PERIODICINFORMENABLE 0" "ACSUSERNAME acs0" "ACSPASSWORD pw0" "ACSURL http://127.0.0.1:7551/acs"; do
  "$root/set_config" tr069-0 $kv >/dev/null || fail "$kv not set"
done
"$root/cli" command tr069-0:send_cli "1 http://127.0.0.1:7551/acs" >/dev/null || fail "send_cli refused"

rpcs=$(cat "$acs/first.count")
taken() { [ "$(awk -F'\t' -v s="$1" '$2 == s && $5 == "ok"' "$acs/summary.log" 2>/dev/null | wc -l)" -ge "$2" ]; }
within 240 taken 1 $((rpcs + 2)) || fail "the first session did not end: $(cat "$acs/summary.log" 2>/dev/null)"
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
first=$(awk -F'\t' '$2 == 1 && $5 == "ok" { print $1; exit }' "$acs/summary.log")
resp() { echo "$acs/req-$(($1 + first + 1)).xml"; }  # the answer to the n-th envelope
status() { xp "string(//*[local-name()='$2']/Status)" "$(resp "$1")"; }
expect_faults() {  # n NAME=CODE...: the n-th envelope's answer is 9003 with exactly these
  local n=$1 got
  shift
  got=$(faults "$(resp "$n")")
  [ "$(xp "string(//*[local-name()='Fault']/*[local-name()='detail']/*/FaultCode)" "$(resp "$n")")" = 9003 ] &&
    [ "$got" = "$(printf '%s\n' "$@")" ] || fail "envelope $n answered: $(cat "$(resp "$n")")"
}
igd=InternetGatewayDevice
dc=$igd.Layer3Forwarding.X_QEL_DefaultConnections
cd1=$igd.WANDevice.1.WANConnectionDevice.1
ip=$cd1.WANIPConnection.1
bad=$igd.ManagementServer.PeriodicInformInterval
# What the session read first, and reads again at its end.
for n in 1 "$rpcs"; do
  r=$(resp "$n")
  [ "$(val "$dc" "$r")" = "$cd1" ] && [ "$(val "$cd1.WANDSLLinkConfig.LinkType" "$r")" = IPoA ] &&
    [ "$(val "$ip.DNSServers" "$r")" = "" ] && [ "$(val "$ip.ConnectionType" "$r")" = IP_Routed ] &&
    [ "$(val "$ip.MaxMTUSize" "$r")" = 1500 ] || fail "read $n: $(cat "$r")"
done
[ "$(status 2 SetParameterValuesResponse)" = 0 ] || fail "the connection-request credentials: $(cat "$(resp 2)")"
# An empty list, and one naming no connection device, refused: the
# second at once (no wait in the check).
expect_faults 3 "$dc=9007"
expect_faults 4 "$dc=9007"
took=$(python3 -c 'import os, sys; print(os.stat(sys.argv[2]).st_mtime - os.stat(sys.argv[1]).st_mtime)' \
  "$(resp 3)" "$(resp 4)")
awk -v t="$took" -v k="$scale" 'BEGIN { exit !(t < k) }' || fail "the refused list took $took s"
# Its own list: done, and nothing to restart.
[ "$(status 5 SetParameterValuesResponse)" = 0 ] || fail "the list read back: $(cat "$(resp 5)")"
# A new link type, a new DNS server beside a refused value: the refused
# value alone is named.
expect_faults 6 "$bad=9007"
expect_faults 7 "$bad=9007"
[ "$(status 8 SetParameterValuesResponse)" = 0 ] || fail "the empty DNSServers read back: $(cat "$(resp 8)")"
expect_faults 9 "$ip.ConnectionType=9007"
expect_faults 10 "$ip.ConnectionType=9007"
expect_faults 11 "$ip.MaxMTUSize=9007"
# Two connection devices added (2, 3), the first deleted: the second is
# deleted by its number, and the one added after (wan-1's again, 2)
# deleted too.
inst() { xp "string(//*[local-name()='AddObjectResponse']/InstanceNumber)" "$(resp "$1")"; }
[ "$(inst 12)" = 2 ] && [ "$(inst 13)" = 3 ] || fail "the adds: $(cat "$(resp 12)" "$(resp 13)")"
for n in 14 15; do
  [ "$(status $n DeleteObjectResponse)" = 0 ] || fail "delete $n: $(cat "$(resp $n)")"
done
[ "$(status 16 AddObjectResponse)" = 0 ] && [ "$(inst 16)" = 2 ] || fail "the add after: $(cat "$(resp 16)")"
[ "$(status 17 DeleteObjectResponse)" = 0 ] || fail "its delete: $(cat "$(resp 17)")"

# The WAN as it was: wan-0 still DHCP with its client, the resolver's
# servers empty, the default route on wan-0.
[ "$("$root/get_config" wan-0 linktype | tail -n 1)" = dhcp ] || fail "wan-0's link type changed"
entities() {
  "$root/cli" -n wantest command cfgmgr-0:begin_transaction wan-0 >/dev/null &&
    "$root/cli" -n wantest get wan-0:entities
  "$root/cli" -n wantest command cfgmgr-0:end_transaction wan-0 >/dev/null
}
ents=$(entities) || fail "wan-0's entities not read"
grep -q 'entities.dhcpc=dhcpc-' <<<"$ents" || fail "wan-0 lost its DHCP client: $ents"
[ "$("$root/get_config" route-0 default_gw | tail -n 1)" = wan-0 ] || fail "route-0's default_gw changed"
for k in nameserver1 nameserver2 nameserver3; do
  [ -z "$("$root/get_config" resolver-0 "$k" | tail -n 1)" ] || fail "resolver-0 $k is set"
done
within 30 leased || fail "no default route after the session: $("$root/in" ip -4 route)"

# A connection request opens the next session, with nothing done inside.
crurl=$(val "$igd.ManagementServer.ConnectionRequestURL" "$(resp 1)")
path=/${crurl#http://*/}
out=$("$root/in" python3 "$src/agent/engine/tests/crs_client.py" "http://127.0.0.1:1050$path" cru crp python 2>&1) ||
  fail "the connection request: $out"
[ "$out" = "200 Connection Request OK" ] || fail "the connection request answered: $out"
within 90 taken 2 3 || fail "the second session did not end: $(cat "$acs/summary.log")"
second=$(awk -F'\t' '$2 == 2 && $5 == "ok" { print $1 }' "$acs/summary.log" | head -1)
grep -q "6 CONNECTION REQUEST" "$acs/req-$second.xml" || fail "no connection request event: $(cat "$acs/req-$second.xml")"
echo PASS
