#!/usr/bin/env bash
# The WAN side from an ACS: the real agent on the shipped param.xml in the
# sandbox of scripts/run.sh, against the Digest ACS (digest_acs.py). An
# empty or unknown default-connection list and a new link type beside a
# refused value are refused with the WAN as it was, and a connection
# request still opens a session; a refused default-connection list answers
# at once and its own list changes nothing; a refused request leaves
# DNSServers, whose empty read is taken back; ConnectionType and the IP
# MaxMTUSize take only what they read; connection devices keep their
# numbers when one before them is deleted. A download test without an
# Interface runs on the default connection and an upload without a URL
# ends at once, each with its completion event; a restart of agent that a
# default gateway asks for waits for the end of the session in course.
# Every envelope either side sends passes the CWMP schema.
# usage: device_wan_acs_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/agent/device/tests/acs_sandbox_lib.sh"

cwmp_schemas || { echo "no CWMP schema"; exit 77; }
agent_sandbox_start

acs=$root/var/wacs
mkdir -p "$acs"
python3 "$src/agent/device/tests/wan_acs_sessions.py" "$acs"
digest_acs_start 7551
rpcs=$(cat "$acs/first.count")
first_session 240 $((rpcs + 2))
status() { xp "string(//*[local-name()='$2']/Status)" "$(resp "$1")"; }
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

# A connection request opens the next session, which requests a download
# from the provider's web server without naming an Interface: it runs on
# the default connection and its end opens a session within a minute.
www=$test_tmp/www
mkdir -p "$www"
head -c 200001 /dev/urandom >"$www/blob"
"$root/in" isp python3 -m http.server 8144 --bind 10.0.0.1 --directory "$www" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; sandbox_stop' EXIT
serving() { "$root/in" isp ss -ltn | grep -q '10.0.0.1:8144 '; }
within 10 serving || fail "the provider's web server did not listen"
second_session "$(val "$igd.ManagementServer.ConnectionRequestURL" "$(resp 1)")" cru crp 90 4
[ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$acs/req-$((second + 3)).xml")" = 0 ] ||
  fail "the download's request: $(cat "$acs/req-$((second + 3)).xml")"
# (n-th answer of the session whose Inform is $1)
ans() { echo "$acs/req-$(($1 + $2 + 1)).xml"; }
nth() { awk -F'\t' -v s="$1" '$2 == s && $5 == "ok" { print $1; exit }' "$acs/summary.log"; }
within 60 taken 3 4 || fail "no end of the download: $(cat "$acs/summary.log")"
third=$(nth 3)
grep -q "8 DIAGNOSTICS COMPLETE" "$acs/req-$third.xml" || fail "the download's end: $(cat "$acs/req-$third.xml")"
d=$igd.DownloadDiagnostics
[ "$(val "$d.DiagnosticsState" "$(ans "$third" 1)")" = Completed ] &&
  [ "$(val "$d.TestBytesReceived" "$(ans "$third" 1)")" = 200001 ] && [ -z "$(val "$d.Interface" "$(ans "$third" 1)")" ] ||
  fail "the download: $(cat "$(ans "$third" 1)")"
kill $server 2>/dev/null || true
wait $server 2>/dev/null || true
trap sandbox_stop EXIT
# The same session requested an upload without a URL: it cannot start,
# ends at once in an Error_ state and opens the next session, held at its
# second request. tr069-0 is then told a default gateway came 30 s ago,
# which restarts agent: the restart waits for the session's end, so every
# request is answered, and the restarted agent informs after it.
[ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$(ans "$third" 2)")" = 0 ] ||
  fail "the upload's request: $(cat "$(ans "$third" 2)")"
held() { [ -e "$acs/held" ]; }
within 60 held || fail "no end of the upload: $(cat "$acs/summary.log")"
fourth=$(nth 4)
[ "$(val "$igd.UploadDiagnostics.DiagnosticsState" "$(ans "$fourth" 1)")" = Error_InitConnectionFailed ] ||
  fail "the upload: $(cat "$(ans "$fourth" 1)")"
agent_pid() { "$root/in" pgrep -x agent; }
before=$(agent_pid) || fail "agent does not run"
"$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null
"$root/cli" command probe-0:send "type=EVT_ROUTE_ENTRY prio=0 from=mark-restart to=probe-0" >/dev/null
handled() { "$root/cli" query probe-0:events | grep -q 'generator=mark-restart'; }
within 10 handled || fail "the probe's events were not handled"
touch "$acs/go"
within 30 taken 4 6 || fail "the session that spans the restart: $(cat "$acs/summary.log")"
for n in 2 4; do
  [ "$(val "$dc" "$(ans "$fourth" $n)")" = "$cd1" ] || fail "answer $n of the held session: $(cat "$(ans "$fourth" $n)")"
done
[ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$(ans "$fourth" 3)")" = 0 ] ||
  fail "answer 3 of the held session: $(cat "$(ans "$fourth" 3)")"
restarted() { local now; now=$(agent_pid) && [ "$now" != "$before" ]; }
within 60 restarted || fail "agent was not restarted"
within 90 taken 5 1 || fail "the restarted agent did not inform: $(cat "$acs/summary.log")"
for f in "$acs"/req-*.xml "$acs"/sent-*.xml; do
  [ ! -s "$f" ] || lint "$f"
done
echo PASS
