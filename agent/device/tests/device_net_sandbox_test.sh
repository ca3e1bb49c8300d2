#!/usr/bin/env bash
# DNS servers, default connections, remote management, the IGMP proxy and
# Layer3Forwarding through devcall against the sandbox of scripts/run.sh:
# every getter answers on the factory configuration; remote management
# limited to one client lands in iptables, and a Forwarding entry in the
# routing table. Each step is undone after its checks, so the test can share
# its sandbox (GW_SHARED_SANDBOX) with others. In the bed (GW_BED=1) the IGMP
# proxy is enabled on the WAN connection device instead and checked in the
# kernel's multicast routing.
# usage: device_net_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
[ -x "$bin/../tests/devcall" ] || { echo "devcall is not built"; exit 77; }
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }
. "$(dirname "$0")/devcall_sandbox.sh"
echo "the sandbox is up, nas0 has $(wan_ip)"
conndev=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1

if [ "$bed" = 1 ]; then
  # The IGMP proxy with wan-0 upstream and the LAN bridge downstream.
  echo "enabling the IGMP proxy on $conndev"
  # In the emulated CPU orch may still be busy past the client's time-out
  # after orch_idle: a call that set nothing is made again once it answers.
  igmp_proxy() {
    local try
    for try in 1 2 3; do
      out=$(dev "@locate 1 1 0 0" "int dev_configure_IGMPProxyEnable set $1" "@end_session")
      grep -q 'nothing set' <<<"$out" || return 0
      orch_idle
    done
  }
  igmp_proxy 1
  expect "$out" "dev_configure_IGMPProxyEnable = 0" "apply = 0"
  why() { echo "conf: $(cat "$root/var/igmpproxy.conf" 2>&1 | tr '\n' '|') vifs: $(vifs | tr '\n' '|')"; }
  running() { "$in" pgrep -x igmpproxy >/dev/null; }
  vifs() { "$in" cat /proc/net/ip_mr_vif; }
  within 40 running || fail "igmpproxy does not run; $(why)"
  echo "igmpproxy runs"
  both() { vifs | grep -q nas0 && vifs | grep -q br0; }
  within 40 both || fail "multicast interfaces; $(why)"
  echo "ok: igmpproxy's multicast interfaces are the WAN and the LAN bridge"
  orch_idle
  igmp_proxy 0
  expect "$out" "apply = 0"
  echo PASS
  exit 0
fi

# The factory configuration: every getter of these parameters answers.
out=$(dev "@locate 1 1 1 0" "text dev_WANX_DNSServers get" "text dev_WANConnectionDev_DNSServers get" \
  "int dev_WANX_DNSOverrideAllowed get" "text dev_WAN_DefaultConnection get" "int dev_WAN_RemoteMngmtEnable get" \
  "text dev_WAN_RemoteMngmtIPList get" "int dev_configure_IGMPProxyEnable get" \
  "int dev_Layer3_ForwardNumOfEntries get" "inst get_forwarding_instance" "text dev_Layer3_DefaultConnService get")
expect "$out" 'dev_WANX_DNSServers = 0 value = ""' 'dev_WANX_DNSOverrideAllowed = 0 value = 1 ' \
  "dev_WAN_DefaultConnection = 0 value = \"$conndev\"" 'dev_WAN_RemoteMngmtEnable = 0 value = 0 ' \
  'dev_WAN_RemoteMngmtIPList = 0 value = ""' 'dev_configure_IGMPProxyEnable = 0 value = 0 ' \
  'dev_Layer3_ForwardNumOfEntries = 0 value = 0 ' "dev_Layer3_DefaultConnService = 0 value = \"$conndev."
if grep -qE '[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "a getter failed on the factory configuration: $out"; fi

# Remote management for one client only.
out=$(dev "text dev_WAN_RemoteMngmtIPList set 192.0.2.5" "int dev_WAN_RemoteMngmtEnable set 1" \
  "int dev_WAN_RemoteMngmtEnable done 1" "@end_session" \
  "text dev_WAN_RemoteMngmtIPList get")
expect "$out" "dev_WAN_RemoteMngmtEnable = 0" 'dev_WAN_RemoteMngmtIPList = 0 value = "192.0.2.5"' "apply = 0"
rem() { "$in" iptables -S remote-mgmt-input; }
limited() { rem | grep -q -- '-s 192.0.2.5/32 .*-j ACCEPT' && ! rem | grep -- '-j ACCEPT' | grep -qv -- '-s 192.0.2.5/32'; }
within 30 limited || fail "remote management rules: $(rem)"
orch_idle
# As it was, saved too: the list emptied first, so that the enable's own
# transaction turns every address back on, saves and applies.
out=$(dev "text dev_WAN_RemoteMngmtIPList set ''" "int dev_WAN_RemoteMngmtEnable set 0" \
  "int dev_WAN_RemoteMngmtEnable done 1" "int dev_WAN_RemoteMngmtEnable get" "text dev_WAN_RemoteMngmtIPList get")
expect "$out" "dev_WAN_RemoteMngmtEnable = 0 value = 0 " 'dev_WAN_RemoteMngmtIPList = 0 value = ""'
if grep -qE '[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "the undo failed: $out"; fi
open_again() { ! rem | grep -q -- '192.0.2.5'; }
within 30 open_again || fail "remote management rules after the undo: $(rem)"
orch_idle

# A static route through the WAN's gateway.
gw=$("$in" ip -4 route show default | sed -n 's/^default via \([0-9.]*\).*/\1/p' | head -1)
[ -n "$gw" ] || fail "no default route: $("$in" ip -4 route)"
add_forward() {
  out=$(dev "obj dev_obj_forward add")
  n=$(sed -n 's/^dev_obj_forward = 0 number = \([0-9]*\)$/\1/p' <<<"$out")
  [ -n "$n" ] || fail "AddObject: $out"
}
# A new entry is listed, with the default metric, and deletable at once.
add_forward
out=$(dev "@locate $n 0 0 0" "inst get_forwarding_instance" "int dev_Layer3_ForwardNumOfEntries get" \
  "int dev_Layer3_ForwardingMetric get" "obj dev_obj_forward del" "@end_session" "int dev_Layer3_ForwardNumOfEntries get")
expect "$out" "get_forwarding_instance = 0 list = $n" "dev_Layer3_ForwardNumOfEntries = 0 value = 1 " \
  "dev_Layer3_ForwardingMetric = 0 value = -1 " "dev_obj_forward = 0" "dev_Layer3_ForwardNumOfEntries = 0 value = 0 "
orch_idle
# The fields a client must write make the route; the metric follows.
add_forward
out=$(dev "@locate $n 0 0 0" "text dev_Layer3_DestIPAddress set 10.9.0.0" "text dev_Layer3_DestSubnetMask set 255.255.0.0" \
  "text dev_Layer3_GatewayIPAddress set $gw" "text dev_Forwarding_Interface set $conndev" "@end_session" \
  "inst get_forwarding_instance" "text dev_Layer3_DestIPAddress get" "text dev_Layer3_GatewayIPAddress get" \
  "int dev_Layer3_ForwardingMetric get")
expect "$out" "get_forwarding_instance = 0 list = $n" 'dev_Layer3_DestIPAddress = 0 value = "10.9.0.0"' \
  "dev_Layer3_GatewayIPAddress = 0 value = \"$gw\"" "dev_Layer3_ForwardingMetric = 0 value = -1 " "apply = 0"
if grep -qE '^[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "a Forwarding call failed: $out"; fi
routed() { "$in" ip route | grep -q "^10.9.0.0/16 via $gw "; }
within 30 routed || fail "routes: $("$in" ip route)"
orch_idle
out=$(dev "@locate $n 0 0 0" "int dev_Layer3_ForwardingMetric set 1" "@end_session")
expect "$out" "dev_Layer3_ForwardingMetric = 0" "apply = 0"
metric1() { "$in" ip route | grep -q "^10.9.0.0/16 via $gw .*metric 1"; }
within 30 metric1 || fail "routes after the metric: $("$in" ip route)"
orch_idle
out=$(dev "@locate $n 0 0 0" "obj dev_obj_forward del" "@end_session" "int dev_Layer3_ForwardNumOfEntries get")
expect "$out" "dev_obj_forward = 0" "dev_Layer3_ForwardNumOfEntries = 0 value = 0 " "apply = 0"
unrouted() { ! "$in" ip route | grep -q '^10.9.0.0/16'; }
within 30 unrouted || fail "routes after the delete: $("$in" ip route)"
echo PASS
