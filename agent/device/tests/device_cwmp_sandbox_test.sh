#!/usr/bin/env bash
# The real agent on the shipped param.xml in the sandbox of scripts/run.sh,
# against an ACS that checks Digest on every request (digest_acs.py):
# credentials of 256 characters for the ACS and for connection requests
# work both ways, a changed Username takes effect from the next session
# only, a longer one is refused; a SetParameterValues with a bad value
# changes nothing (the SSID stays, in the read-back and in hostapd's file)
# and names every value in error; an impossible date is refused. A refused
# request leaves no port shut, no MAC filter entry, no diagnostics
# requested, no bootstrap, no DHCP pool or port mapping changed and no ping
# result removed; every value the device reads is taken back as it is; a
# configuration file beside other values is refused, naming them; an ACS
# URL the session cannot reach is refused, and a connection request still
# opens a session; a later change after refused configuration files is
# applied and saved, and a ping then completes. A Forwarding entry
# without an Interface, its new gateway and its delete reach the routing
# of the LAN's traffic as of the gateway's own. The whole writable tree
# sent back as read in one request, with a LAN port's cable out, is taken
# and changes nothing (no program of the gateway restarts), and the port
# carries traffic with its cable. The LAN's Hosts table is as its leases
# are at every request: new leases are listed and readable by name, a
# released one is gone, the table is read in parts with no whole-table
# read before, and with 250 leased hosts a part of 25 hosts answers within
# 5 s. Every
# envelope either side sends passes the CWMP schema.
# usage: device_cwmp_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/agent/device/tests/acs_sandbox_lib.sh"

cwmp_schemas || { echo "no CWMP schema"; exit 77; }
agent_sandbox_start

acs=$root/var/dacs
mkdir -p "$acs"
ssid_line() { grep '^ssid=' "$root/var/hostapd.conf.wl0" 2>/dev/null || true; }
ssid_before=$(ssid_line)
# What the device reads before the sessions, each sent back as it is; no
# link on LAN port 1.
read_back() {  # read_back NAME OUTPUT: the value devcall printed for NAME
  sed -n -e "s/^.*$1 = 0 value = \"\(.*\)\"$/\1/p" -e "s/^.*$1 = 0 value = \(-\{0,1\}[0-9]*\) unsigned = .*/\1/p" \
    <<<"$2" | head -n 1
}
out=$(dev "@locate 1 1 0 0" "text dev_tr143_DownURL get" "text dev_tr143_UpURL get" \
  "text dev_MACFilter_MACAddressList get" "int dev_IPPing_DataBlockSize get" "int dev_IPPing_NumberOfRepetitions get" \
  "text dev_WLAN_PeerBSSID get" "text dev_WLAN_BasicEncryptionModes get" "text dev_WLAN_WPAEncryptionModes get" \
  "int dev_WAN_RemoteMngmtEnable get" "text dev_LANHost_MinAddress get")
declare -A had
for f in dev_tr143_DownURL dev_tr143_UpURL dev_MACFilter_MACAddressList dev_IPPing_DataBlockSize \
  dev_IPPing_NumberOfRepetitions dev_WLAN_PeerBSSID dev_WLAN_BasicEncryptionModes dev_WLAN_WPAEncryptionModes \
  dev_WAN_RemoteMngmtEnable dev_LANHost_MinAddress; do
  grep -q "$f = 0 value = " <<<"$out" || fail "no read of $f: $out"
  had[$f]=$(read_back "$f" "$out")
done
"$root/in" lanhost0 ip link set eth0 down
nolink() { [ "$("$root/cli" query eth-0:linkstate 2>/dev/null | sed 's/^[^=]*=//')" = 0 ]; }
within 10 nolink || fail "LAN port 1 still has a link"
export HAD_DOWNURL=${had[dev_tr143_DownURL]} HAD_UPURL=${had[dev_tr143_UpURL]} \
  HAD_MACS=${had[dev_MACFilter_MACAddressList]} HAD_BLOCK=${had[dev_IPPing_DataBlockSize]} \
  HAD_COUNT=${had[dev_IPPing_NumberOfRepetitions]} HAD_PEER=${had[dev_WLAN_PeerBSSID]} \
  HAD_BASIC=${had[dev_WLAN_BasicEncryptionModes]} HAD_WPA=${had[dev_WLAN_WPAEncryptionModes]} \
  HAD_REM=${had[dev_WAN_RemoteMngmtEnable]}
# The sessions: the first with short credentials sets 256-character ones
# and tries the refused values; the second, opened by a connection request
# with the new connection-request credentials, answers with the new ACS ones.
PYTHONPATH=$src/agent/device/tests python3 - "$acs" <<'EOF'
import os, sys
from acs_rpcs import gpn, gpv, obj, send_back, spv, write_sessions
out = sys.argv[1]
ms, igd = "InternetGatewayDevice.ManagementServer.", "InternetGatewayDevice."
wlan, host = igd + "LANDevice.1.WLANConfiguration.1.", igd + "LANDevice.1.LANHostConfigManagement."
mtu = igd + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.MaxMTUSize"
u1, p1, c1, d1 = "U" * 256, "P" * 256, "C" * 256, "D" * 256
e = os.environ
bad = (ms + "PeriodicInformInterval", "unsignedInt", "0")
junk = (igd + "DeviceConfig.ConfigFile", "string", "no configuration")
macs, down, up = igd + "X_QEL_MACFilter.MACAddressList", igd + "DownloadDiagnostics.", igd + "UploadDiagnostics."
ping, eth = igd + "IPPingDiagnostics.", igd + "LANDevice.1.LANEthernetInterfaceConfig.1.Enable"
# The first port mapping of a new sandbox is number 1 (checked below).
pms = igd + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.PortMapping."
pm = pms + "1."
mapping = ((pm + "ExternalPort", "unsignedInt", "8080"), (pm + "InternalPort", "unsignedInt", "8080"),
           (pm + "PortMappingEnabled", "boolean", "1"))
pool = (host + "MinAddress", "string", "192.168.1.20")
cls, fwd = igd + "QueueManagement.Classification.", igd + "Layer3Forwarding.Forwarding."
fresh = (("ClassInterface", "string", ""), ("SourceIP", "string", ""), ("X_QEL_SourceIPRangeMax", "string", ""),
         ("DestIP", "string", ""), ("X_QEL_DestIPRangeMax", "string", ""), ("SourcePort", "int", "-1"),
         ("SourcePortRangeMax", "int", "-1"), ("DestPort", "int", "-1"), ("DestPortRangeMax", "int", "-1"),
         ("SourceMACAddress", "string", ""), ("DestMACAddress", "string", ""), ("Protocol", "string", "tcp"),
         ("DSCPCheck", "int", "-1"))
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
         gpv(wlan + "SSID", ms + "Username", ms + "ConnectionRequestUsername", ms + "PeriodicInformTime"),
         # 13-18: writes that do more than store, beside a refused value; 17
         # reads the test URLs before anything sets them again. (Port 1 is
         # up: 0 is the write that would shut it.)
         spv((eth, "boolean", "0"), bad),
         spv((macs, "string", "02:00:00:00:00:77"), bad),
         spv((down + "DownloadURL", "string", "http://192.0.2.7/f"), (down + "DiagnosticsState", "string", "Requested"),
             bad),
         spv((up + "UploadURL", "string", "http://192.0.2.7/u"), (up + "DiagnosticsState", "string", "Requested"), bad),
         gpv(down + "DownloadURL", up + "UploadURL"),
         spv((ms + "URL", "string", "http://127.0.0.1:7549/other"), bad),
         # 19: remote management's Enable beside a secret, each as it is.
         spv((igd + "X_QEL_RemoteManagement.Enable", "boolean", e["HAD_REM"]),
             (ms + "ConnectionRequestPassword", "string", d1)),
         # 20-28: each value as the device read it, and the URL it has.
         spv((down + "DownloadURL", "string", e["HAD_DOWNURL"])), spv((up + "UploadURL", "string", e["HAD_UPURL"])),
         spv((macs, "string", e["HAD_MACS"])), spv((ping + "DataBlockSize", "int", e["HAD_BLOCK"])),
         spv((ping + "NumberOfRepetitions", "int", e["HAD_COUNT"])),
         spv((wlan + "PeerBSSID", "string", e["HAD_PEER"])),
         spv((wlan + "BasicEncryptionModes", "string", e["HAD_BASIC"])),
         spv((wlan + "WPAEncryptionModes", "string", e["HAD_WPA"])),
         spv((ms + "URL", "string", "http://127.0.0.1:7549/acs")),
         # 29-33: the kept groups beside a refused configuration, both orders.
         spv(pool, junk), spv(junk, pool),
         obj("AddObject", pms),
         spv(*(mapping + (junk,))), spv(*((junk,) + mapping)),
         # 34: a periodic inform setting beside a refused value.
         spv((ms + "PeriodicInformEnable", "boolean", "0"), (mtu, "unsignedInt", "1541")),
         gpv(macs, down + "DiagnosticsState", down + "DownloadURL", up + "DiagnosticsState", up + "UploadURL",
             ms + "URL", host + "MinAddress", pm + "ExternalPort", pm + "InternalPort", pm + "PortMappingEnabled")]
# 36-40: ACS URLs the session cannot reach, each refused; the URL read back.
first += [spv((ms + "URL", "string", u)) for u in ("", "ftp://127.0.0.1:7549/acs", "https://127.0.0.1:7549/acs",
                                                    "http:///acs")] + [gpv(ms + "URL")]
# 41-42: a new Classification sent back as it reads, whole.
first += [obj("AddObject", cls), spv(*[(cls + "1." + n, t, v) for n, t, v in fresh]),
          # 43-45: a new Forwarding entry: host bits outside its netmask, in
          # either order, refused in the check; a subnet taken.
          obj("AddObject", fwd),
          spv((fwd + "1.DestSubnetMask", "string", "255.255.255.0"), (fwd + "1.DestIPAddress", "string", "192.168.81.5"),
              (fwd + "1.GatewayIPAddress", "string", "10.0.0.254")),
          spv((fwd + "1.DestIPAddress", "string", "192.168.81.0"), (fwd + "1.DestSubnetMask", "string", "255.255.255.0"),
              (fwd + "1.GatewayIPAddress", "string", "10.0.0.254"))]
# After the refused configuration files: a change, and a ping of the LAN
# address; then the Forwarding entry's new gateway.
second = [gpv(ms + "Username"),
          spv((wlan + "SSID", "string", "cwmp-new")),
          spv((ping + "Host", "string", "192.168.1.1"), (ping + "NumberOfRepetitions", "int", "2"),
              (ping + "Interface", "string", igd + "LANDevice.1.LANHostConfigManagement.IPInterface.1"),
              (ping + "DiagnosticsState", "string", "Requested")),
          spv((fwd + "1.GatewayIPAddress", "string", "10.0.0.253"))]
# The ping's end: its result read, then kept beside a refused request.
# Then a ParameterKey that cannot be stored (a line break) refuses each
# request before anything changes. Last the Forwarding entry deleted, and
# another made (the whole tree sent back later holds one).
third = [gpv(ping + "DiagnosticsState", ping + "SuccessCount"),
         spv((ping + "DiagnosticsState", "string", "Requested"), (mtu, "unsignedInt", "1541")),
         gpv(ping + "DiagnosticsState", ping + "SuccessCount"),
         obj("AddObject", pms, key="k&#10;x"), obj("DeleteObject", pm, key="k&#10;x"),
         spv((ping + "NumberOfRepetitions", "int", "3"), key="k&#10;x"),
         gpv(pms, ping + "NumberOfRepetitions", ms + "ParameterKey"), obj("DeleteObject", fwd + "1."),
         obj("AddObject", fwd),
         spv((fwd + "2.DestIPAddress", "string", "192.168.82.0"), (fwd + "2.DestSubnetMask", "string", "255.255.255.0"),
             (fwd + "2.GatewayIPAddress", "string", "10.0.0.254"))]
# The whole tree as it reads (LAN port 1 without its cable again), every
# writable value sent back as read in one request, then read again.
fourth = [gpn(igd), gpv(igd), send_back(0, 1), gpv(igd)]
# The Hosts table as an ACS discovers it. Two clients have leased: read
# in parts with no whole-table read before, then whole; three more lease
# while the fourth request waits: listed by name and readable by name.
hosts = igd + "LANDevice.1.Hosts."
count, hs = hosts + "HostNumberOfEntries", hosts + "Host."
fifth = [gpv(count), gpv(hs + "1.", hs + "2."), gpv(hosts), gpn(hs, True), gpv(count),
         gpv(*(hs + "%d.MACAddress" % k for k in (3, 4, 5)))]
# One has released its lease: gone from the names and by name.
sixth = [gpn(hs, True), gpv(count), gpv(hs + "5.MACAddress")]
# 250 leased hosts that do not answer: read in parts of 25, whole, and the
# whole tree.
seventh = [gpv(count), gpv(*(hs + "%d." % k for k in range(1, 26))), gpv(*(hs + "%d." % k for k in range(226, 251))),
           gpv(hosts), gpv(igd)]
write_sessions(out, (("acs0", "pw0", first, "0 BOOTSTRAP"), (u1, p1, second, "6 CONNECTION REQUEST"),
                     (u1, p1, third, "8 DIAGNOSTICS COMPLETE", 7), (u1, p1, fourth, "6 CONNECTION REQUEST"),
                     (u1, p1, fifth, "6 CONNECTION REQUEST", 3), (u1, p1, sixth, "6 CONNECTION REQUEST"),
                     (u1, p1, seventh, "6 CONNECTION REQUEST")))
EOF
digest_acs_start 7549
# (the Inform, the empty post and the 45 answers)
first_session 180 47
ms=InternetGatewayDevice.ManagementServer
wlan=InternetGatewayDevice.LANDevice.1.WLANConfiguration.1
host=InternetGatewayDevice.LANDevice.1.LANHostConfigManagement
mtu=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.MaxMTUSize
u1=$(printf 'U%.0s' {1..256}) c1=$(printf 'C%.0s' {1..256})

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

# A refused request writes nothing, not even what is written last.
for n in 13 14 15 16 18; do expect_faults $n "$ms.PeriodicInformInterval=9007"; done
[ "$(val InternetGatewayDevice.DownloadDiagnostics.DownloadURL "$(resp 17)")" = "${had[dev_tr143_DownURL]}" ] &&
  [ "$(val InternetGatewayDevice.UploadDiagnostics.UploadURL "$(resp 17)")" = "${had[dev_tr143_UpURL]}" ] ||
  fail "a refused request changed a test URL: $(cat "$(resp 17)")"
[ "$(xp "string(//*[local-name()='AddObjectResponse']/InstanceNumber)" "$(resp 31)")" = 1 ] ||
  fail "AddObject: $(cat "$(resp 31)")"
# A configuration file comes alone: each value beside it is named 9003.
cfg=InternetGatewayDevice.DeviceConfig.ConfigFile=9002 pmp=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.PortMapping.1
expect_faults 29 "$host.MinAddress=9003" "$cfg"
expect_faults 30 "$cfg" "$host.MinAddress=9003"
expect_faults 32 "$pmp.ExternalPort=9003" "$pmp.InternalPort=9003" "$pmp.PortMappingEnabled=9003" "$cfg"
expect_faults 33 "$cfg" "$pmp.ExternalPort=9003" "$pmp.InternalPort=9003" "$pmp.PortMappingEnabled=9003"
expect_faults 34 "$mtu=9007"
for n in 19 20 21 22 23 24 25 26 27 28; do
  [ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$(resp $n)")" = 0 ] ||
    fail "set $n: $(cat "$(resp $n)")"
done
last=$(resp 35) pmp=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.PortMapping.1
for kv in "InternetGatewayDevice.X_QEL_MACFilter.MACAddressList=${had[dev_MACFilter_MACAddressList]}" \
  "InternetGatewayDevice.DownloadDiagnostics.DiagnosticsState=None" \
  "InternetGatewayDevice.DownloadDiagnostics.DownloadURL=${had[dev_tr143_DownURL]}" \
  "InternetGatewayDevice.UploadDiagnostics.DiagnosticsState=None" \
  "InternetGatewayDevice.UploadDiagnostics.UploadURL=${had[dev_tr143_UpURL]}" "$ms.URL=http://127.0.0.1:7549/acs" \
  "$host.MinAddress=${had[dev_LANHost_MinAddress]}" "$pmp.ExternalPort=0" "$pmp.InternalPort=0" \
  "$pmp.PortMappingEnabled=0"; do
  [ "$(val "${kv%%=*}" "$last")" = "${kv#*=}" ] || fail "${kv%%=*} reads '$(val "${kv%%=*}" "$last")': $(cat "$last")"
done
for n in 41 43; do
  [ "$(xp "string(//*[local-name()='AddObjectResponse']/InstanceNumber)" "$(resp $n)")" = 1 ] ||
    fail "AddObject $n: $(cat "$(resp $n)")"
done
for n in 42 45; do
  [ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$(resp $n)")" = 0 ] ||
    fail "set $n: $(cat "$(resp $n)")"
done
fwd=InternetGatewayDevice.Layer3Forwarding.Forwarding.1
expect_faults 44 "$fwd.DestSubnetMask=9007" "$fwd.DestIPAddress=9007"
# The LAN's traffic is routed by its own table: a route, its new gateway
# and its delete reach it as they reach the main table.
routed81() { "$root/in" ip route | grep -q "^192.168.81.0/24 via $1 "; }
lan81() { "$root/in" ip route get 192.168.81.7 from 192.168.1.100 iif br0.1; }
lan81_via() { lan81 | grep -q " via $1 "; }
within 30 routed81 10.0.0.254 || fail "the Forwarding entry without an Interface: $("$root/in" ip route)"
within 30 lan81_via 10.0.0.254 || fail "the LAN's route: $(lan81)"
out=$(dev "@locate 1 1 0 0" "text dev_LANHost_MinAddress get")
[ "$(read_back dev_LANHost_MinAddress "$out")" = "${had[dev_LANHost_MinAddress]}" ] || fail "dhcps-0's pool moved: $out"
for n in 36 37 38 39; do expect_faults $n "$ms.URL=9007"; done
[ "$(val "$ms.URL" "$(resp 40)")" = http://127.0.0.1:7549/acs ] || fail "the URL after the refused ones: $(cat "$(resp 40)")"
# LAN port 1 is still up, and works again with its link.
admin_up() { "$root/in" ip -o link show eth0 | grep -qE '[<,]UP[,>]'; }
admin_up || fail "eth0 was shut: $("$root/in" ip -o link show eth0)"
"$root/in" lanhost0 ip link set eth0 up
# No apply of a refused request ran: hostapd's file keeps its SSID.
[ "$(ssid_line)" = "$ssid_before" ] || fail "hostapd's file: '$(ssid_line)', was '$ssid_before'"

# A connection request with the 256-character credentials opens the second
# session, whose every request answers with the 256-character ACS ones.
second_session "$crurl" "$c1" "$(printf 'D%.0s' {1..256})" 120 6
# A periodic inform setting beside a refused value raised no value change.
! grep -q "4 VALUE CHANGE" "$acs/req-$second.xml" || fail "a value change: $(cat "$acs/req-$second.xml")"
awk -F'\t' '$2 == 2 && $5 == "ok" && $4 != 256 { bad = 1 } END { exit bad }' "$acs/summary.log" ||
  fail "the second session's user names: $(cat "$acs/summary.log")"
[ "$(val "$ms.Username" "$acs/req-$((second + 2)).xml")" = "$u1" ] || fail "the second read"
for n in 3 4 5; do
  [ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$acs/req-$((second + n)).xml")" = 0 ] ||
    fail "the second session's set: $(cat "$acs/req-$((second + n)).xml")"
done
regated() { routed81 10.0.0.253 && ! routed81 10.0.0.254 && lan81_via 10.0.0.253; }
# The ping's end opens the third session, whose Forwarding delete (held
# until now) must not come before this check on a loaded machine.
within 30 regated || fail "after the new gateway: $("$root/in" ip route); the LAN's: $(lan81)"
touch "$acs/go"

# The refused configuration files skipped no later save or apply: the new
# SSID reaches hostapd and the saved configuration, and the ping ends,
# its result then kept beside a refused request.
applied() { [ "$(ssid_line)" = "ssid=cwmp-new" ] && grep -q 'cwmp-new' "$root/var/config.xml"; }
within 60 applied || fail "the SSID was not applied and saved: '$(ssid_line)'"
within 60 taken 3 12 || fail "the ping did not end: $(cat "$acs/summary.log")"
rm -f "$acs/held" "$acs/go"  # the fifth session holds a request of its own
third=$(awk -F'\t' '$2 == 3 && $5 == "ok" { print $1 }' "$acs/summary.log" | head -1)
ping=InternetGatewayDevice.IPPingDiagnostics
for n in 2 4; do
  [ "$(val "$ping.DiagnosticsState" "$acs/req-$((third + n)).xml")" = Complete ] &&
    [ "$(val "$ping.SuccessCount" "$acs/req-$((third + n)).xml")" = 2 ] ||
    fail "the ping's result: $(cat "$acs/req-$((third + n)).xml")"
done
[ "$(faults "$acs/req-$((third + 3)).xml")" = "$mtu=9007" ] || fail "the third set: $(cat "$acs/req-$((third + 3)).xml")"
# The key with a line break: the add and the delete 9007, the set 9003
# naming no value, and the mappings, the count and the key as they were.
for n in 5 6 7; do
  code=$(xp "string(//*[local-name()='Fault']/*[local-name()='detail']/*/FaultCode)" "$acs/req-$((third + n)).xml")
  [ "$code" = "$([ $n = 7 ] && echo 9003 || echo 9007)" ] && [ -z "$(faults "$acs/req-$((third + n)).xml")" ] ||
    fail "the request with a bad key: $(cat "$acs/req-$((third + n)).xml")"
done
last=$acs/req-$((third + 8)).xml
pms=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.PortMapping
[ "$(xp "count(//*[local-name()='Name'][starts-with(., '$pms.1.')])" "$last")" -gt 0 ] &&
  [ "$(xp "count(//*[local-name()='Name'][starts-with(., '$pms.') and not(starts-with(., '$pms.1.'))])" "$last")" = 0 ] &&
  [ "$(val "$ping.NumberOfRepetitions" "$last")" = 2 ] && [ "$(val "$ms.ParameterKey" "$last")" = k ] ||
  fail "after the requests with a bad key: $(cat "$last")"
[ "$(xp "string(//*[local-name()='DeleteObjectResponse']/Status)" "$acs/req-$((third + 9)).xml")" = 0 ] &&
  [ "$(xp "string(//*[local-name()='AddObjectResponse']/InstanceNumber)" "$acs/req-$((third + 10)).xml")" = 2 ] &&
  [ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$acs/req-$((third + 11)).xml")" = 0 ] ||
  fail "the Forwarding delete and add: $(cat "$acs/req-$((third + 9)).xml" "$acs/req-$((third + 10)).xml" \
    "$acs/req-$((third + 11)).xml")"
defgw=$("$root/in" ip -4 route show default | sed -n 's/^default via \([0-9.]*\).*/\1/p' | head -1)
gone81() {
  ! "$root/in" ip route | grep -q '^192.168.81.0/24' && lan81_via "$defgw" &&
    "$root/in" ip route | grep -q '^192.168.82.0/24 via 10.0.0.254 '
}
within 30 gone81 || fail "after the delete: $("$root/in" ip route); the LAN's: $(lan81)"
# The programs a send-back as read must leave running, one line each,
# "name: pids": the LAN's DHCP server and the DNS proxy (both dnsmasq, the
# server's with its own configuration file), the web server, the UPnP
# daemon, hostapd and agent. A LAN host loses DHCP and DNS while one of
# them restarts.
gw_programs() {
  "$root/in" ps -eo pid=,args= | awk '
    { name = $2; sub(".*/", "", name) }
    name == "dnsmasq" { name = /dnsmasq_dhcps[.]conf/ ? "dhcp-server" : "dns-proxy" }
    { pids[name] = pids[name] " " $1 }
    END {
      n = split("dhcp-server dns-proxy httpd miniupnpd hostapd agent", want, " ")
      for (i = 1; i <= n; i++) print want[i] ":" (want[i] in pids ? pids[want[i]] : " none")
    }'
}
# programs_kept BEFORE: each program still runs as the same processes
# once the session's own work (its save, tasks and applies) has ended,
# which ends agent's hold of the session lock, and a restart an apply
# asked for had its moment.
programs_kept() {
  local now
  ! grep -q ': none$' <<<"$1" || fail "a program did not run before the send-back: $1"
  flock -w "$(awk -v k="$scale" 'BEGIN { print 60 * k }')" "$root/var/run/agent_session.lock" true ||
    fail "the send-back's session did not end its work"
  moved() { now=$(gw_programs) && [ "$now" != "$1" ]; }
  ! within 3 moved "$1" || fail "the send-back restarted programs: before
$1
after
$now"
}
# programs_settled: programs_before, the programs once the earlier
# sessions' work has ended (agent's hold of the session lock) and no
# restart it or the cable pull asked for is still to come: a snapshot,
# every program running, that holds still for a while. Else a late restart
# would be blamed on the send-back.
programs_settled() {
  flock -w "$(awk -v k="$scale" 'BEGIN { print 60 * k }')" "$root/var/run/agent_session.lock" true ||
    fail "the earlier sessions did not end their work"
  local now
  changed() { now=$(gw_programs) && [ "$now" != "$programs_before" ]; }
  still() {
    programs_before=$(gw_programs)
    ! grep -q ': none$' <<<"$programs_before" && ! within 3 changed
  }
  within 60 still || fail "the programs did not settle before the send-back: $programs_before"
}
# The whole writable tree sent back as read, with LAN port 1 without its
# cable, is taken and changes nothing: the second read, the saved
# configuration and the programs of the gateway stay; the port carries
# traffic again once its cable is back.
"$root/in" lanhost0 ip link set eth0 down
within 10 nolink || fail "LAN port 1 still has a link"
# What the running gateway has taken since the last save (a radio's
# bridge port, WPS state) is saved first, so the comparison shows what the
# send-back changed.
"$root/cli" command cfgmgr-0:save >/dev/null || fail "cfgmgr-0 did not save"
saved=$(cat "$root/var/config.xml") saved_at=$(stat -c %y "$root/var/config.xml")
programs_settled
cr_session 4 "$crurl" "$c1" "$(printf 'D%.0s' {1..256})" 120 6
sent=$acs/sent-$(python3 -c 'import json, sys
print(next(r["n"] for s in json.load(open(sys.argv[1])) for r in s["rpcs"] if isinstance(r, dict)))' "$acs/sessions.json").xml
[ -s "$sent" ] || fail "the send-back was not sent"
answer=$acs/req-$((opened + 4)).xml
[ "$(xp "string(//*[local-name()='SetParameterValuesResponse']/Status)" "$answer")" = 0 ] ||
  fail "the send-back of $(xp "count(//*[local-name()='ParameterValueStruct'])" "$sent") values answered: Status $(xp \
    "string(//*[local-name()='Status'])" "$answer"), $(faults "$answer" | tr '\n' ' ')"
changed=$(PYTHONPATH=$src/agent/device/tests python3 -c '
import sys
from acs_rpcs import read_values, sent_back
names, first, second = (open(f).read() for f in sys.argv[1:])
again = read_values(second)
print(" ".join("%s: %r, now %r" % (n, v, again.get(n, (0, None))[1]) for n, t, v in sent_back(names, first)
               if again.get(n, (0, None))[1] != v))' "$acs/req-$((opened + 2)).xml" "$acs/req-$((opened + 3)).xml" \
  "$acs/req-$((opened + 5)).xml")
[ -z "$changed" ] || fail "the send-back changed $changed"
saved_again() { [ "$(stat -c %y "$root/var/config.xml")" != "$saved_at" ]; }
within 30 saved_again || fail "the send-back's session saved nothing"
[ "$(cat "$root/var/config.xml")" = "$saved" ] ||
  fail "the saved configuration changed: $(diff <(echo "$saved") "$root/var/config.xml")"
programs_kept "$programs_before"
"$root/in" lanhost0 ip link set eth0 up
"$root/in" lanhost0 ip addr replace 192.168.1.14/24 dev eth0
reach() { "$root/in" lanhost0 /usr/bin/ping -c 1 -W 1 192.168.1.1 >/dev/null 2>&1; }
within 30 reach || fail "LAN port 1 carries no traffic with its cable: $("$root/in" ip -o link show eth0)"
"$root/in" lanhost0 ip addr del 192.168.1.14/24 dev eth0

# The Hosts table. Each client is lanhost1 under a MAC address of its own,
# leasing with busybox udhcpc (which configures nothing here).
leases=$root/var/lib/misc/dnsmasq.leases
hmac=$("$root/in" lanhost1 cat /sys/class/net/eth0/address)
client_mac() { printf '02:00:00:00:10:%02x' "$1"; }
leased_n() { [ "$(grep -c ' 02:00:00:00:10:' "$leases" 2>/dev/null)" = "$1" ]; }
lease() {  # lease N [udhcpc args]: client N leases (the last client's count of leases awaited by the caller)
  local n=$1
  shift
  "$root/in" lanhost1 ip link set eth0 address "$(client_mac "$n")"
  "$root/in" lanhost1 udhcpc -i eth0 -q -n -t 10 -T 1 -s /bin/true -x hostname:client$n "$@" >/dev/null 2>&1 ||
    fail "client $n got no lease: $(cat "$leases")"
}
names() { xp "//*[local-name()='ParameterInfoStruct']/*[local-name()='Name']/text()" "$1" | tr '\n' ' '; }
code() { xp "string(//*[local-name()='Fault']/*[local-name()='detail']/*/FaultCode)" "$1"; }
answer() { echo "$acs/req-$((opened + 1 + $1)).xml"; }  # the session's answer to its n-th request
hs=InternetGatewayDevice.LANDevice.1.Hosts.Host hn=InternetGatewayDevice.LANDevice.1.Hosts.HostNumberOfEntries
lease 1
lease 2
within 10 leased_n 2 || fail "two leases: $(cat "$leases")"
# Host K is the lease on the file's line K.
line_mac() { sed -n "$2p" "$1" | cut -d' ' -f2; }
cp "$leases" "$test_tmp/leases2"
path=/${crurl#http://*/}
"$root/in" python3 "$src/agent/engine/tests/crs_client.py" "http://127.0.0.1:1050$path" "$c1" \
  "$(printf 'D%.0s' {1..256})" python >/dev/null 2>&1 || fail "the fifth connection request"
held() { [ -e "$acs/held" ]; }
within 120 held || fail "the fifth session did not come to its held request: $(cat "$acs/summary.log")"
opened=$(awk -F'\t' '$2 == 5 && $5 == "ok" { print $1 }' "$acs/summary.log" | head -1)
for n in 3 4 5; do lease $n; done
within 10 leased_n 5 || fail "five leases: $(cat "$leases")"
cp "$leases" "$test_tmp/leases5"
touch "$acs/go"
within 60 taken 5 8 || fail "the fifth session did not end: $(cat "$acs/summary.log")"
[ "$(val "$hn" "$(answer 1)")" = 2 ] || fail "two hosts: $(cat "$(answer 1)")"
for k in 1 2; do
  [ "$(val "$hs.$k.MACAddress" "$(answer 2)")" = "$(line_mac "$test_tmp/leases2" $k)" ] ||
    fail "the parts with no whole-table read before them: $(cat "$(answer 2)")"
done
[ "$(names "$(answer 4)")" = "$hs.1. $hs.2. $hs.3. $hs.4. $hs.5. " ] &&
  [ "$(val "$hn" "$(answer 5)")" = 5 ] || fail "the names of five hosts: $(cat "$(answer 4)" "$(answer 5)")"
for k in 3 4 5; do
  [ "$(val "$hs.$k.MACAddress" "$(answer 6)")" = "$(line_mac "$test_tmp/leases5" $k)" ] || fail "new hosts by name: $(cat "$(answer 6)")"
done
# Client 2 gives its lease back: a DHCPRELEASE from its address.
ip2=$(awk -v m="$(client_mac 2)" '$2 == m { print $3 }' "$leases")
"$root/in" lanhost1 ip addr add "$ip2/24" dev eth0
"$root/in" lanhost1 python3 -c '
import socket, struct, sys
ip, mac = socket.inet_aton(sys.argv[1]), bytes.fromhex(sys.argv[2].replace(":", ""))
p = struct.pack("!BBBBIHH4s4s4s4s16s192s4s", 1, 1, 6, 0, 0x109, 0, 0, ip, bytes(4), bytes(4), bytes(4), mac, b"",
                b"\x63\x82\x53\x63")
p += bytes([53, 1, 7, 54, 4]) + socket.inet_aton("192.168.1.1") + bytes([61, 7, 1]) + mac + bytes([255])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 68))
s.sendto(p, ("192.168.1.1", 67))' "$ip2" "$(client_mac 2)" || fail "client 2's release was not sent"
"$root/in" lanhost1 ip addr del "$ip2/24" dev eth0
within 10 leased_n 4 || fail "the release: $(cat "$leases")"
cr_session 6 "$crurl" "$c1" "$(printf 'D%.0s' {1..256})" 60 5
[ "$(names "$(answer 1)")" = "$hs.1. $hs.2. $hs.3. $hs.4. " ] &&
  [ "$(val "$hn" "$(answer 2)")" = 4 ] && [ "$(code "$(answer 3)")" = 9005 ] ||
  fail "after a release: $(cat "$(answer 1)" "$(answer 2)" "$(answer 3)")"
"$root/in" lanhost1 ip link set eth0 address "$hmac"
# 246 more leases of hosts that do not answer, written beside dnsmasq's
# own: each request of 25 hosts within 5 s; the whole table (answered or
# too large) takes 2.5 to 3.5 s here under sanitizers on a busy machine,
# yet its bound only catches a read grown far slower (its speed goal is
# bench/tree_gpv's).
expiry=$(($(date +%s) + 86400))
for ((i = 0; i < 246; i++)); do
  echo "$expiry 02:00:00:00:11:$(printf %02x $i) 192.168.1.$((10 + i % 240)) silent$i * vendor 1:* 2:* 3:* 5"
done >>"$leases"
cr_session 7 "$crurl" "$c1" "$(printf 'D%.0s' {1..256})" 120 7
[ "$(val "$hn" "$(answer 1)")" = 250 ] || fail "250 hosts: $(cat "$(answer 1)")"
took() { echo $(( ($(stat -c %.3Y "$(answer "$1")" | tr -d .) - $(stat -c %.3Y "$(answer $(($1 - 1)))" | tr -d .)) )); }
bound=$(awk -v k="$scale" 'BEGIN { printf "%d", 5000 * k }')
for n in 2 3; do
  [ "$(xp "count(//*[local-name()='ParameterValueStruct'][contains(*[local-name()='Name'], '.MACAddress')])" \
    "$(answer $n)")" = 25 ] || fail "25 hosts in parts: $(head -c 2000 "$(answer $n)")"
  [ "$(took $n)" -le "$bound" ] || fail "25 hosts took $(took $n) ms"
done
[ "$(code "$(answer 4)")" = 9004 ] ||
  [ "$(xp "count(//*[local-name()='ParameterValueStruct'][contains(*[local-name()='Name'], '.MACAddress')])" \
    "$(answer 4)")" = 250 ] || fail "the whole table: $(head -c 2000 "$(answer 4)")"
[ "$(took 4)" -le $((bound * 4)) ] || fail "the whole table took $(took 4) ms"
echo "250 hosts: 25 by parts in $(took 2) and $(took 3) ms, the table in $(took 4) ms, the tree in $(took 5) ms"

# No session bootstrapped after the first.
for f in $(awk -F'\t' '$3 == "Inform" && $5 == "ok" && $1 > '"$first"' { print $1 }' "$acs/summary.log"); do
  ! grep -q "0 BOOTSTRAP" "$acs/req-$f.xml" || fail "a bootstrap: $(cat "$acs/req-$f.xml")"
done
for f in "$acs"/req-*.xml "$acs"/sent-*.xml; do
  [ ! -s "$f" ] || lint "$f"
done
echo PASS
