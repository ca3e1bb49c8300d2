#!/usr/bin/env bash
# The device layer's WAN connection, interface counters and DSL line in the
# sandbox of scripts/run.sh (with the event probe): devcall against the real
# WAN and LAN managers, conn-0 and dsl-0, checked against the gateway's own
# interfaces and counters; and the real agent on the shipped param.xml
# holding an Inform session with the scripted ACS.
# usage: device_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

export RUN_AGENT=agent
sandbox_start -p -a || fail "the sandbox did not come up"
[ -x "$root/devcall" ] || fail "no devcall beside the root"
dc() { printf '%b' "$1" | "$root/devcall" 2>&1 || true; }
# A counter of the gateway's /proc/net/dev: $1 the interface, $2 the field
# (1 rx_bytes, 2 rx_packets).
netdev() { "$root/in" cat /proc/net/dev | awk -v i="$1:" -v f="$2" '$1 == i { print $(f + 1) }'; }
# The unsigned value of an int line of devcall.
uval() { sed -n "s/^$1 = 0 value = .* unsigned = \([0-9]*\)\$/\1/p"; }

# wan-0 (DSL, DHCP over pvc-0 and rfc2684-0) gets its lease from the isp.
connected() { dc '@locate 1 1 1 0\ntext dev_WANX_ConnectionStatus get\n' | grep -qx 'dev_WANX_ConnectionStatus = 0 value = "Connected"'; }
within 90 connected || fail "wan-0 not Connected: $(dc '@locate 1 1 1 0\ntext dev_WANX_ConnectionStatus get\n')"

wanif=$("$root/cli" query rfc2684-0:iface | sed 's/^[^=]*=//')
[ -n "$wanif" ] || fail "rfc2684-0 has no interface"
addr=$("$root/in" ip -4 -o addr show dev "$wanif" | awk '{ split($4, a, "/"); print a[1]; exit }')
[ -n "$addr" ] || fail "no address on $wanif"
# tr069-0 starts the agent 30 s after the default route: the devcall checks
# run before the probe ends that wait, since the agent's sessions hold
# orch's request lock, which refuses every other call meanwhile.
external() {
  out=$(dc '@locate 1 1 1 0\ntext dev_WANConnDev_ExternalIPAddr get\n')
  grep -qx "dev_WANConnDev_ExternalIPAddr = 0 value = \"$addr\"" <<<"$out"
}
within 60 external || fail "ExternalIPAddress: $out, $wanif has $addr"
isp=$("$root/in" ip -4 route show default | awk '{ print $3; exit }')
wan_bytes() {
  before=$(netdev "$wanif" 1)
  "$root/in" ping -c 3 -i 0.2 -W 1 "$isp" >/dev/null 2>&1 || true
  got=$(dc '@locate 1 1 1 0\nint dev_down_wan_stat get\n@locate 1 0 0 0\nint dev_WANCommon_If_TotalBytesRcvd get\n')
  after=$(netdev "$wanif" 1)
  one=$(uval dev_down_wan_stat <<<"$got") total=$(uval dev_WANCommon_If_TotalBytesRcvd <<<"$got")
  [ -n "$one" ] && [ "$one" -ge "$before" ] && [ "$one" -le "$after" ] &&
    [ -n "$total" ] && [ "$total" -ge "$one" ] && [ "$total" -le "$after" ]
}
within 60 wan_bytes || fail "EthernetBytesReceived $one and TotalBytesReceived $total not in $before..$after: $got"

# The LAN port's own counters: 20 pings from lanhost0 into port 1.
"$root/in" lanhost0 ip addr add 192.168.1.10/24 dev eth0
reach() { "$root/in" lanhost0 /usr/bin/ping -c 1 -W 1 192.168.1.1 >/dev/null 2>&1; }
within 30 reach || fail "lanhost0 does not reach 192.168.1.1"
port_packets() {
  before=$(netdev eth0 2)
  "$root/in" lanhost0 /usr/bin/ping -c 20 -i 0.05 -W 1 192.168.1.1 >/dev/null || return 1
  got=$(dc '@locate 1 1 0 0\nint dev_LANEthStats_PacketsReceived get\nint dev_LANEthStats_PacketsReceived get\n')
  after=$(netdev eth0 2)
  reads=($(uval dev_LANEthStats_PacketsReceived <<<"$got"))
  [ "${#reads[@]}" = 2 ] && [ "${reads[0]}" -ge $((before + 20)) ] && [ "${reads[0]}" -le "$after" ]
}
within 60 port_packets || fail "PacketsReceived not in $before+20..$after: $got"
[ "${reads[0]}" = "${reads[1]}" ] || fail "two reads without traffic differ: ${reads[*]}"

# Every getter bound here answers on the factory configuration (the WAN is
# DSL with DHCP: no WANPPPConnection instance, no Ethernet connection device).
mine=$(sed -n '/^include wan_if.h$/,/^include /p' "$src/agent/device/dev_func.list" | awk 'NF == 2 && $1 != "include" { print $1 }')
script=$(python3 - "$src/scripts/rootfs/etc/tr069/param.xml" "$mine" <<'PY'
import sys
import xml.etree.ElementTree as ET
mine = set(sys.argv[2].split())
out = []
def walk(node, path):
    for child in node:
        if child.tag == "obj":
            walk(child, path + [child.get("name")])
        elif child.tag == "param" and child.get("dev_func") in mine:
            if "WANPPPConnection" in path or ("2" in path and "WANConnectionDevice" in path):
                continue
            wan = path[path.index("WANDevice") + 1] if "WANDevice" in path else "1"
            locate = "%s 1 1 0" % wan if "WANDevice" in path else "1 1 0 0"
            kind = "text" if child.get("type") == "string" else "int"
            out.append("@locate %s\n%s %s get" % (locate, kind, child.get("dev_func")))
walk(ET.parse(sys.argv[1]).getroot(), [])
print("\n".join(out))
PY
)
calls=$(grep -c ' get$' <<<"$script")
[ "$calls" -gt 60 ] || fail "only $calls bound getters found"
all_answer() {
  out=$(dc "$script\n")
  [ "$(grep -c ' = 0 value = ' <<<"$out")" = "$calls" ]
}
within 60 all_answer || fail "a getter failed on the factory configuration: $out"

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

# Enable 0 asks for the restart and is stored (tried again until it falls
# outside the agent's sessions).
disable() {
  out=$(dc '@locate 1 1 1 0\nint dev_WANX_Enable set 0\n')
  grep -q '^dev_WANX_Enable = 1 ' <<<"$out"
}
within 60 disable || fail "Enable 0: $out"
[ "$("$root/get_config" wan-0 enabled | sed -n 2p)" = 0 ] || fail "wan-0 enabled: $("$root/get_config" wan-0 enabled)"
echo PASS
