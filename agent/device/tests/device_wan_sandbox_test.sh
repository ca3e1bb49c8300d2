#!/usr/bin/env bash
# The device layer's WAN connection, interface counters and DSL line in the
# sandbox of scripts/run.sh: devcall against the real WAN and LAN managers,
# conn-0 and dsl-0, checked against the gateway's own interfaces and
# counters. Each step leaves the sandbox as it found it, and the test's end
# puts back what a failed check left (undo, scripts/sandbox_lib.sh), so the
# test can share it (GW_SHARED_SANDBOX) with others.
# usage: device_wan_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
[ -x "$bin/../tests/devcall" ] || { echo "devcall is not built"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }

sandbox_start || fail "the sandbox did not come up"
[ -x "$root/devcall" ] || fail "no devcall beside the root"
in=$root/in
dc() { printf '%b' "$1" | "$root/devcall" 2>&1 || true; }
# A counter of /proc/net/dev text on stdin: $1 the interface, $2 the field
# (1 rx_bytes, 2 rx_packets).
field() { awk -v i="$1:" -v f="$2" '$1 == i { print $(f + 1) }'; }
netdev() { "$in" cat /proc/net/dev | field "$1" "$2"; }
# The unsigned value of an int line of devcall.
uval() { sed -n "s/^$1 = 0 value = .* unsigned = \([0-9]*\)\$/\1/p"; }

# wan-0 (DSL, DHCP over pvc-0 and rfc2684-0) has its lease from the isp:
# Connected, and its ExternalIPAddress is the address on its interface.
# (rfc2684-0 names it once it has made it, which may be after the sandbox
# says it runs)
has_wanif() { wanif=$("$root/cli" query rfc2684-0:iface | sed 's/^[^=]*=//') && [ -n "$wanif" ]; }
within 30 has_wanif || fail "rfc2684-0 has no interface"
wan_up() {
  out=$(dc '@locate 1 1 1 0\ntext dev_WANX_ConnectionStatus get\ntext dev_WANConnDev_ExternalIPAddr get\n')
  addr=$("$in" ip -4 -o addr show dev "$wanif" | awk '{ split($4, a, "/"); print a[1]; exit }')
  grep -qx 'dev_WANX_ConnectionStatus = 0 value = "Connected"' <<<"$out" && [ -n "$addr" ] &&
    grep -qx "dev_WANConnDev_ExternalIPAddr = 0 value = \"$addr\"" <<<"$out"
}
if ! within 120 wan_up; then
  grep -qx 'dev_WANX_ConnectionStatus = 0 value = "Connected"' <<<"$out" || fail "wan-0 not Connected: $out"
  [ -n "$addr" ] || fail "no address on $wanif"
  fail "ExternalIPAddress: $out, $wanif has $addr"
fi

# The byte counters of the connection device and of WANDevice 1 follow the
# interface's rx_bytes.
isp=$("$in" ip -4 route show default | awk '{ print $3; exit }')
wan_bytes() {
  before=$(netdev "$wanif" 1)
  "$in" ping -c 3 -i 0.2 -W 1 "$isp" >/dev/null 2>&1 || true
  got=$(dc '@locate 1 1 1 0\nint dev_down_wan_stat get\n@locate 1 0 0 0\nint dev_WANCommon_If_TotalBytesRcvd get\n')
  after=$(netdev "$wanif" 1)
  one=$(uval dev_down_wan_stat <<<"$got") total=$(uval dev_WANCommon_If_TotalBytesRcvd <<<"$got")
  [ -n "$one" ] && [ "$one" -ge "$before" ] && [ "$one" -le "$after" ] &&
    [ -n "$total" ] && [ "$total" -ge "$one" ] && [ "$total" -le "$after" ]
}
within 60 wan_bytes || fail "EthernetBytesReceived $one and TotalBytesReceived $total not in $before..$after: $got"

# The LAN port's own counters: 20 pings from lanhost0 into port 1 (an
# address of this test's own, gone again after).
host_back() { "$in" lanhost0 ip addr del 192.168.1.14/24 dev eth0; }
undo host_back
"$in" lanhost0 ip addr replace 192.168.1.14/24 dev eth0
reach() { "$in" lanhost0 /usr/bin/ping -c 1 -W 1 192.168.1.1 >/dev/null 2>&1; }
within 30 reach || fail "lanhost0 does not reach 192.168.1.1"
port_packets() {
  before=$(netdev eth0 2)
  "$in" lanhost0 /usr/bin/ping -c 20 -i 0.05 -W 1 192.168.1.1 >/dev/null || return 1
  got=$(dc '@locate 1 1 0 0\nint dev_LANEthStats_PacketsReceived get\nint dev_LANEthStats_PacketsReceived get\n')
  after=$(netdev eth0 2)
  reads=($(uval dev_LANEthStats_PacketsReceived <<<"$got"))
  [ "${#reads[@]}" = 2 ] && [ "${reads[0]}" -ge $((before + 20)) ] && [ "${reads[0]}" -le "$after" ]
}
within 60 port_packets || fail "PacketsReceived not in $before+20..$after: $got"
[ "${reads[0]}" = "${reads[1]}" ] || fail "two reads without traffic differ: ${reads[*]}"
host_back
undone host_back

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
# The LAN port's Stats are among them.
grep -qx 'int dev_LANEthStats_DiscardPktRcvd get' <<<"$script" || fail "LANEthernetInterfaceConfig.Stats is not bound"
all_answer() {
  out=$(dc "$script\n")
  [ "$(grep -c ' = 0 value = ' <<<"$out")" = "$calls" ]
}
within 60 all_answer || fail "a getter failed on the factory configuration: $out"

# Enable 0 asks for the restart and is stored; 1 stores it back.
enable_back() { dc '@locate 1 1 1 0\nint dev_WANX_Enable set 1\n'; }
undo enable_back
out=$(dc '@locate 1 1 1 0\nint dev_WANX_Enable set 0\n')
grep -q '^dev_WANX_Enable = 1 ' <<<"$out" || fail "Enable 0: $out"
[ "$("$root/get_config" wan-0 enabled | sed -n 2p)" = 0 ] || fail "wan-0 enabled: $("$root/get_config" wan-0 enabled)"
out=$(dc '@locate 1 1 1 0\nint dev_WANX_Enable set 1\n')
grep -q '^dev_WANX_Enable = 1 ' <<<"$out" || fail "Enable 1: $out"
[ "$("$root/get_config" wan-0 enabled | sed -n 2p)" = 1 ] || fail "wan-0 enabled after 1: $("$root/get_config" wan-0 enabled)"
undone enable_back
echo PASS
