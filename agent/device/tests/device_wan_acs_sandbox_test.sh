#!/usr/bin/env bash
# The WAN side from an ACS: the real agent on the shipped param.xml in the
# sandbox of scripts/run.sh, against the Digest ACS (digest_acs.py). An
# empty or unknown default-connection list and a new link type beside a
# refused value are refused with the WAN as it was, and a connection
# request still opens a session; a refused default-connection list answers
# at once and its own list changes nothing; a refused request leaves
# DNSServers, whose empty read is taken back; ConnectionType and the IP
# MaxMTUSize take only what they read; connection devices keep their
# numbers when one before them is deleted. Then Wi-Fi as an ACS sends it
# (wlan_acs_sessions.py): every writable value sent back as it reads is
# taken and restarts nothing; a new security mode with its encryption
# modes, and a channel with AutoChannelEnable off (both orders), each in
# one request, reach hostapd's file and wlan.conf; EAP without a RADIUS
# server is refused; the standard sent back leaves the width alone; a
# second access point's BSSID is its own interface's address.
# A download test without an Interface runs on the default connection and
# an upload without a URL ends at once, each with its completion event; a
# restart of agent that a default gateway asks for waits for the end of the
# session in course. The ACS then sets its URL to the provider's name
# (isp.test) by SetParameterValues: the session that sets it ends with its
# authentication, and the gateway follows the URL (resolved through its own
# resolver file) with authentication afresh; a connection request opens a
# session there. A renewal of the WAN lease with
# another router and DNS server moves the default route, wan-0's and the
# TR-098 DefaultGateway and the DNS proxy's server; one that changes
# nothing announces nothing; the provider is put back (also on a failure).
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
# The radio up, with wl0's hostapd, before the Wi-Fi values are read.
hostapd_starts() { grep -c $'\tstart\twireless_ap-0\thostapd\t' "$root/var/log/pc.log" || true; }
wl_up() { [ "$("$root/cli" query wireless_ap-0:state 2>/dev/null | sed 's/^[^=]*=//')" = WL_IF_UP ] && [ "$(hostapd_starts)" -ge 1 ]; }
within 120 wl_up || fail "wl0 is not up: $(tail -5 "$root/var/log/pc.log")"
python3 "$src/agent/device/tests/wan_acs_sessions.py" "$acs" "$root"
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

# A connection request opens the next session, with nothing done inside.
crurl=$(val "$igd.ManagementServer.ConnectionRequestURL" "$(resp 1)")
second_session "$crurl" cru crp 90 3

# Wi-Fi (wlan_acs_sessions.py), sessions 3 to 5. Every writable value of
# WLANConfiguration.1 sent back as it reads: taken, and nothing restarts.
wl=$igd.LANDevice.1.WLANConfiguration.1
conf() { grep "^$1=" "$root/var/$2" 2>/dev/null || true; }
core() { "$root/get_config" wireless_core-0 "$1" | tail -n 1; }
# (the agent's radio applies, in its output that pc keeps)
applies() { grep -c 'Command to be applied to module : wireless_core-0 ' "$root/var/log/pc.out" || true; }
starts=$(hostapd_starts) applied=$(applies) wlan_conf=$(cat "$root/var/wlan.conf") chanbw=$(core chanbw)
cr_session 3 "$crurl" cru crp 90 3
[ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$acs/req-$((opened + 2)).xml")" = 0 ] ||
  fail "the Wi-Fi values sent back: $(cat "$acs/req-$((opened + 2)).xml")"
# A security change and a channel fixed with AutoChannelEnable, each in one
# request; EAP without a RADIUS server, and a mode that does not go with
# the request's beacon type, are wrong values.
cr_session 4 "$crurl" cru crp 90 7
for n in 2 3; do
  [ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$acs/req-$((opened + n)).xml")" = 0 ] ||
    fail "Wi-Fi set $n: $(cat "$acs/req-$((opened + n)).xml")"
done
[ "$(faults "$acs/req-$((opened + 4)).xml")" = "$wl.WPAAuthenticationMode=9007" ] || fail "EAP: $(cat "$acs/req-$((opened + 4)).xml")"
[ "$(faults "$acs/req-$((opened + 5)).xml")" = "$wl.WPAEncryptionModes=9007" ] || fail "AES: $(cat "$acs/req-$((opened + 5)).xml")"
r=$acs/req-$((opened + 6)).xml
[ "$(val "$wl.BeaconType" "$r")" = WPAand11i ] && [ "$(val "$wl.WPAEncryptionModes" "$r")" = TKIPandAESEncryption ] &&
  [ "$(val "$wl.IEEE11iEncryptionModes" "$r")" = TKIPandAESEncryption ] && [ "$(val "$wl.AutoChannelEnable" "$r")" = 0 ] && [ "$(val "$wl.WPAAuthenticationMode" "$r")" = PSKAuthentication ] ||
  fail "the Wi-Fi read-back: $(cat "$r")"
# The send-back restarted nothing; this change restarts hostapd once. The
# channel set is the one the radio then uses.
channel() { dev "@locate 1 1 0 0" "int dev_WLAN_Channel get" | grep -q "^dev_WLAN_Channel = 0 value = $1 "; }
wpa_both() {
  [ "$(conf wpa hostapd.conf.wl0)" = wpa=3 ] && [ "$(conf wpa_pairwise hostapd.conf.wl0)" = "wpa_pairwise=TKIP CCMP" ] &&
    [ "$(conf wl0_channel wlan.conf)" = wl0_channel=9 ] && [ "$(hostapd_starts)" -gt "$starts" ] && channel 9
}
within 60 wpa_both || fail "not applied: $(cat "$root/var/hostapd.conf.wl0") $(conf wl0_channel wlan.conf)"
[ "$(applies)" = $((applied + 1)) ] && [ "$(hostapd_starts)" = $((starts + 1)) ] ||
  fail "$(($(applies) - applied)) radio applies, hostapd started $(($(hostapd_starts) - starts)) times"
[ -z "$(conf ieee8021x hostapd.conf.wl0)" ] || fail "hostapd's file has EAP: $(cat "$root/var/hostapd.conf.wl0")"
# The other order from a fixed channel; no security; the standard as it
# reads leaves the width and the rates alone.
rates=$(dev "@locate 1 1 0 0" "text dev_WLAN_PossibleDataTxRates get")
cr_session 5 "$crurl" cru crp 90 6
for n in 2 3 4; do
  [ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$acs/req-$((opened + n)).xml")" = 0 ] ||
    fail "Wi-Fi set $n: $(cat "$acs/req-$((opened + n)).xml")"
done
r=$acs/req-$((opened + 5)).xml
[ "$(val "$wl.BeaconType" "$r")" = None ] && [ "$(val "$wl.AutoChannelEnable" "$r")" = 0 ] && [ "$(val "$wl.Standard" "$r")" = bgn ] ||
  fail "the Wi-Fi read-back: $(cat "$r")"
open_ap() {
  [ "$(conf wpa hostapd.conf.wl0)" = wpa=0 ] && [ "$(conf wl0_channel wlan.conf)" = wl0_channel=3 ] && channel 3
}
within 60 open_ap || fail "not applied: $(cat "$root/var/hostapd.conf.wl0") $(conf wl0_channel wlan.conf)"
[ "$(core chanbw)" = "$chanbw" ] || fail "chanbw $chanbw became $(core chanbw)"
[ "$(conf wl0_nbw_cap wlan.conf)" = "$(grep '^wl0_nbw_cap=' <<<"$wlan_conf")" ] || fail "wl0_nbw_cap: $(conf wl0_nbw_cap wlan.conf)"
[ "$(dev "@locate 1 1 0 0" "text dev_WLAN_PossibleDataTxRates get")" = "$rates" ] || fail "the rates changed"
# A second access point reads its own interface's address as its BSSID.
"$root/set_config" wireless_ap-1 enabled 1 >/dev/null && "$root/cli" command wireless_core-0:apply >/dev/null ||
  fail "wireless_ap-1 not enabled"
ap1_up() { [ "$("$root/cli" query wireless_ap-1:state 2>/dev/null | sed 's/^[^=]*=//')" = WL_IF_UP ]; }
within 120 ap1_up || fail "wl0.1 is not up: $("$root/cli" query wireless_ap-1:state 2>&1)"
mac=$("$root/in" cat /sys/class/net/wl0.1/address)
bssid=$(dev "@locate 1 2 0 0" "text dev_WLAN_BSSID get")
[ "$bssid" = "dev_WLAN_BSSID = 0 value = \"${mac^^}\"" ] || fail "wl0.1 is $mac, WLANConfiguration.2 reads: $bssid"
# A connection request opens session 6, which requests a download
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
cr_session 6 "$crurl" cru crp 90 4
[ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$acs/req-$((opened + 3)).xml")" = 0 ] ||
  fail "the download's request: $(cat "$acs/req-$((opened + 3)).xml")"
# (n-th answer of the session whose Inform is $1)
ans() { echo "$acs/req-$(($1 + $2 + 1)).xml"; }
nth() { awk -F'\t' -v s="$1" '$2 == s && $5 == "ok" { print $1; exit }' "$acs/summary.log"; }
within 60 taken 7 4 || fail "no end of the download: $(cat "$acs/summary.log")"
third=$(nth 7)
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
fourth=$(nth 8)
[ "$(val "$igd.UploadDiagnostics.DiagnosticsState" "$(ans "$fourth" 1)")" = Error_InitConnectionFailed ] ||
  fail "the upload: $(cat "$(ans "$fourth" 1)")"
agent_pid() { "$root/in" pgrep -x agent; }
before=$(agent_pid) || fail "agent does not run"
"$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null
"$root/cli" command probe-0:send "type=EVT_ROUTE_ENTRY prio=0 from=mark-restart to=probe-0" >/dev/null
handled() { "$root/cli" query probe-0:events | grep -q 'generator=mark-restart'; }
within 10 handled || fail "the probe's events were not handled"
touch "$acs/go"
within 30 taken 8 6 || fail "the session that spans the restart: $(cat "$acs/summary.log")"
for n in 2 4; do
  [ "$(val "$dc" "$(ans "$fourth" $n)")" = "$cd1" ] || fail "answer $n of the held session: $(cat "$(ans "$fourth" $n)")"
done
[ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$(ans "$fourth" 3)")" = 0 ] ||
  fail "answer 3 of the held session: $(cat "$(ans "$fourth" 3)")"
restarted() { local now; now=$(agent_pid) && [ "$now" != "$before" ]; }
within 60 restarted || fail "agent was not restarted"
within 90 taken 9 1 || fail "the restarted agent did not inform: $(cat "$acs/summary.log")"
# The ACS moves itself to the provider's name (isp.test, 10.0.0.1, by the
# provider's DNS server through the resolver file the gateway's managers
# write): its SetParameterValues of ManagementServer.URL in a session a
# connection request opens is taken (Status 0) and the session's later
# requests still check out; the next session bootstraps to the ACS there,
# with authentication afresh (its first Inform goes without and is
# challenged), and a connection request then opens a session there too.
ispacs=$root/var/ispacs
mkdir -p "$ispacs"
echo '[{"user": "acs0", "password": "pw0", "rpcs": [], "event": "0 BOOTSTRAP"},
  {"user": "acs0", "password": "pw0", "rpcs": [], "event": "6 CONNECTION REQUEST"}]' >"$ispacs/sessions.json"
"$root/in" isp python3 "$src/agent/engine/tests/acs/digest_acs.py" "$ispacs" "$ispacs/sessions.json" 10.0.0.1:7547 \
  >"$ispacs/out" 2>&1 &
ispacs_pid=$!
trap 'kill $ispacs_pid 2>/dev/null || true; wait $ispacs_pid 2>/dev/null || true; sandbox_stop' EXIT
[ -s "$ispacs/ready" ] || within 10 test -s "$ispacs/ready" || fail "the provider's ACS did not start: $(cat "$ispacs/out")"
url=http://isp.test:7547/acs
"$root/in" getent hosts isp.test | grep -q '^10\.0\.0\.1 ' ||
  fail "the gateway does not resolve isp.test: $(cat "$root/var/resolv.conf")"
cr_session 10 "$crurl" cru crp 90 4
[ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$acs/req-$((opened + 2)).xml")" = 0 ] ||
  fail "the new ACS URL: $(cat "$acs/req-$((opened + 2)).xml")"
[ "$(val "$igd.ManagementServer.URL" "$acs/req-$((opened + 3)).xml")" = "$url" ] ||
  fail "the new ACS URL read back: $(cat "$acs/req-$((opened + 3)).xml")"
[ "$("$root/get_config" tr069-0 ACSURL | tail -n 1)" = "$url" ] || fail "tr069-0's ACSURL: $("$root/get_config" tr069-0 ACSURL)"
main_acs=$acs acs=$ispacs
within 90 taken 1 2 || fail "no bootstrap at the provider's ACS: $(cat "$ispacs/summary.log" 2>/dev/null)"
[ "$(head -n 1 "$ispacs/summary.log")" = $'-\t0\tInform\t-\t401' ] ||
  fail "the provider's ACS was met with the old authentication: $(cat "$ispacs/summary.log")"
grep -q "0 BOOTSTRAP" "$ispacs/req-1.xml" || fail "no bootstrap event: $(cat "$ispacs/req-1.xml")"
cr_session 2 "$crurl" cru crp 90 1
acs=$main_acs

# The provider moves its gateway: a renewal of the same address brings
# router and DNS server 10.0.0.2. The default route, wan-0's and the
# TR-098 DefaultGateway and the DNS proxy's server follow within a minute;
# a renewal that changes nothing announces nothing; then the provider is
# put back (also when the test fails) and the lease follows it back.
isp_dnsmasq=$("$root/in" isp pgrep -x dnsmasq) || fail "no provider's dnsmasq"
provider() { printf '3,%s\n6,%s\n' "$1" "$1" >"$root/isp/dhcp-opts" && "$root/in" isp kill -HUP "$isp_dnsmasq"; }
put_back() {
  provider 10.0.0.1 || true
  "$root/in" isp ip addr del 10.0.0.2/24 dev far-nas0 2>/dev/null || true
}
trap 'put_back; kill $ispacs_pid 2>/dev/null || true; wait $ispacs_pid 2>/dev/null || true; sandbox_stop' EXIT
acks() { grep -c 'DHCPACK(far-nas0)' "$root/var/log/isp-dnsmasq.log" || true; }
acked() { [ "$(acks)" -gt "$1" ]; }
# (the WAN's client, told to renew its lease now)
renew() {
  local n p
  n=$(acks)
  for p in $("$root/in" pgrep -x udhcpc); do
    "$root/in" cat "/proc/$p/cmdline" | tr '\0' ' ' | grep -q -- " -i $wanif " && "$root/in" kill -USR1 "$p"
  done
  within 30 acked "$n" || fail "no renewal: $(tail -5 "$root/var/log/isp-dnsmasq.log")"
}
assigned() { "$root/cli" query probe-0:events | grep -c 'type=EVT_IP_ASSIGNED generator=dhcpc-0 ' || true; }
on_router() {
  # one default route, the router's (the old one's gone)
  local r
  r=$("$root/in" ip -4 route show default) && [[ $r == "default via $1 "* && $r != *$'\n'* ]] &&
    [ "$("$root/cli" query wan-0:DefaultGateway | sed 's/^[^=]*=//')" = "$1" ] &&
    dev "@locate 1 1 1 0" "text dev_WANConnDev_DefaultGateway get" |
    grep -qx "dev_WANConnDev_DefaultGateway = 0 value = \"$1\"" &&
    [ "$(cat "$root/etc/dproxy.conf")" = "nameserver $1" ] && [ "$(cat "$root/var/resolv.conf")" = "nameserver $1" ]
}
where() {
  echo "route $("$root/in" ip -4 route show default), wan-0 $("$root/cli" query wan-0:DefaultGateway)," \
    "$(dev "@locate 1 1 1 0" "text dev_WANConnDev_DefaultGateway get"), proxy $(cat "$root/etc/dproxy.conf")"
}
on_router 10.0.0.1 || fail "not on the provider's router: $(where)"
"$root/cli" command probe-0:subscribe "type=EVT_IP_ASSIGNED from=dhcpc-0" >/dev/null || fail "probe not subscribed"
"$root/in" isp ip addr add 10.0.0.2/24 dev far-nas0 || fail "no second address at the provider"
provider 10.0.0.2 || fail "the provider's options not changed"
renew
within 60 on_router 10.0.0.2 || fail "the renewal's router not taken: $(where)"
"$root/in" getent hosts isp.test | grep -q '^10\.0\.0\.1 ' || fail "isp.test not resolved through 10.0.0.2"
n=$(assigned)
[ "$n" = 1 ] || fail "$n announcements of the renewed lease"
renew
if within 5 test "$(assigned)" != "$n"; then fail "a renewal that changed nothing was announced"; fi
on_router 10.0.0.2 || fail "a renewal that changed nothing moved: $(where)"
provider 10.0.0.1 || fail "the provider's options not put back"
renew
within 60 on_router 10.0.0.1 || fail "the renewal back not taken: $(where)"
put_back
trap 'kill $ispacs_pid 2>/dev/null || true; wait $ispacs_pid 2>/dev/null || true; sandbox_stop' EXIT

# Every envelope either side sent passes the CWMP schema.
if cwmp_schemas; then
  for f in "$acs"/req-*.xml "$acs"/sent-*.xml "$ispacs"/req-*.xml; do
    [ ! -s "$f" ] || lint "$f"
  done
fi
echo PASS
