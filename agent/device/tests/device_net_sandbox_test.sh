#!/usr/bin/env bash
# DNS servers, default connections, remote management, the IGMP proxy and
# Layer3Forwarding through devcall against the sandbox of scripts/run.sh:
# every getter answers on the factory configuration; remote management
# limited to one client lands in iptables, and Forwarding entries (on a WAN
# connection, on the LAN, without an Interface) in the routing table and in
# the LAN's own, through their changes and deletes; entries route-0 could
# not install are refused in the check. Each step is undone after its checks,
# and by the test's end when a check fails (undo, scripts/sandbox_lib.sh), so
# the test can share its sandbox (GW_SHARED_SANDBOX) with others. In the bed
# (GW_BED=1) the IGMP proxy is enabled on the WAN connection device instead
# and checked in the kernel's multicast routing.
# usage: device_net_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
[ -x "$bin/../tests/devcall" ] || { echo "devcall is not built"; exit 77; }
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }
. "$(dirname "$0")/devcall_sandbox.sh"
echo "the sandbox is up, nas0 has $(wan_ip)"
conndev=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1
# Before an undo, orch given up to 60 s (scaled) in all to finish what it
# was at (never failing: an undo runs after a failure too). The time is the
# clock's: a call to an orch that does not answer takes its whole time-out,
# which within does not count, and the test must end within its time.
settle_end=
settle() {
  [ -n "$settle_end" ] || settle_end=$((SECONDS + $(awk -v k="$scale" 'BEGIN { printf "%d", 60 * k }')))
  until orch_answers; do
    [ "$SECONDS" -lt "$settle_end" ] || return 0
    sleep 0.5
  done
}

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
  undo 'settle; dev "@locate 1 1 0 0" "int dev_configure_IGMPProxyEnable set 0" "@end_session"'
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
  undone 'settle; dev "@locate 1 1 0 0" "int dev_configure_IGMPProxyEnable set 0" "@end_session"'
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
# (As it was, saved too: the list emptied first, so that the enable's own
# transaction turns every address back on, saves and applies.)
rem_back() {
  dev "text dev_WAN_RemoteMngmtIPList set ''" "int dev_WAN_RemoteMngmtEnable set 0" \
    "int dev_WAN_RemoteMngmtEnable done 1" "int dev_WAN_RemoteMngmtEnable get" "text dev_WAN_RemoteMngmtIPList get"
}
undo 'settle; rem_back'
out=$(dev "text dev_WAN_RemoteMngmtIPList set 192.0.2.5" "int dev_WAN_RemoteMngmtEnable set 1" \
  "int dev_WAN_RemoteMngmtEnable done 1" "@end_session" \
  "text dev_WAN_RemoteMngmtIPList get")
expect "$out" "dev_WAN_RemoteMngmtEnable = 0" 'dev_WAN_RemoteMngmtIPList = 0 value = "192.0.2.5"' "apply = 0"
rem() { "$in" iptables -S remote-mgmt-input; }
limited() { rem | grep -q -- '-s 192.0.2.5/32 .*-j ACCEPT' && ! rem | grep -- '-j ACCEPT' | grep -qv -- '-s 192.0.2.5/32'; }
within 30 limited || fail "remote management rules: $(rem)"
orch_idle
out=$(rem_back)
expect "$out" "dev_WAN_RemoteMngmtEnable = 0 value = 0 " 'dev_WAN_RemoteMngmtIPList = 0 value = ""'
if grep -qE '[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "the undo failed: $out"; fi
open_again() { ! rem | grep -q -- '192.0.2.5'; }
within 30 open_again || fail "remote management rules after the undo: $(rem)"
undone 'settle; rem_back'
orch_idle

# Static routes. The LAN's traffic is routed by its own table (an ip rule
# from its subnet): every route change must reach it too, as a LAN host's
# packet routed by the kernel shows. Gateways on the WAN's subnet other than
# the provider's tell a static route from the default one.
gw=$("$in" ip -4 route show default | sed -n 's/^default via \([0-9.]*\).*/\1/p' | head -1)
[ -n "$gw" ] || fail "no default route: $("$in" ip -4 route)"
gw2=${gw%.*}.254 gw3=${gw%.*}.253
# Each entry added is deleted by the test's end unless the test did.
fwd_del() { settle; dev "@locate $1 0 0 0" "obj dev_obj_forward del" "@end_session"; }
add_forward() {
  out=$(dev "obj dev_obj_forward add")
  n=$(sed -n 's/^dev_obj_forward = 0 number = \([0-9]*\)$/\1/p' <<<"$out")
  [ -n "$n" ] || fail "AddObject: $out"
  undo "fwd_del $n"
}
lan_get() { "$in" ip route get "$1" from 192.168.1.100 iif br0.1; }
lan_via() { lan_get "$1" | grep -q " via $2 "; }
# A new entry is listed, with the default metric, and deletable at once.
add_forward
out=$(dev "@locate $n 0 0 0" "inst get_forwarding_instance" "int dev_Layer3_ForwardNumOfEntries get" \
  "int dev_Layer3_ForwardingMetric get" "obj dev_obj_forward del" "@end_session" "int dev_Layer3_ForwardNumOfEntries get")
expect "$out" "get_forwarding_instance = 0 list = $n" "dev_Layer3_ForwardNumOfEntries = 0 value = 1 " \
  "dev_Layer3_ForwardingMetric = 0 value = -1 " "dev_obj_forward = 0" "dev_Layer3_ForwardNumOfEntries = 0 value = 0 "
undone "fwd_del $n"
orch_idle
# The fields a client must write make the route; the metric follows.
add_forward
out=$(dev "@locate $n 0 0 0" "text dev_Layer3_DestIPAddress set 10.9.0.0" "text dev_Layer3_DestSubnetMask set 255.255.0.0" \
  "text dev_Layer3_GatewayIPAddress set $gw2" "text dev_Forwarding_Interface set $conndev" \
  "int dev_Layer3_DestIPAddress done 1" "int dev_Layer3_DestSubnetMask done 1" "@end_session" \
  "inst get_forwarding_instance" "text dev_Layer3_DestIPAddress get" "text dev_Layer3_GatewayIPAddress get" \
  "int dev_Layer3_ForwardingMetric get")
expect "$out" "get_forwarding_instance = 0 list = $n" 'dev_Layer3_DestIPAddress = 0 value = "10.9.0.0"' \
  "dev_Layer3_GatewayIPAddress = 0 value = \"$gw2\"" "dev_Layer3_ForwardingMetric = 0 value = -1 " "apply = 0"
if grep -qE '^[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "a Forwarding call failed: $out"; fi
routed() { "$in" ip route | grep -q "^10.9.0.0/16 via $1 "; }
within 30 routed "$gw2" || fail "routes: $("$in" ip route)"
within 30 lan_via 10.9.0.7 "$gw2" || fail "the LAN's route: $(lan_get 10.9.0.7)"
orch_idle
out=$(dev "@locate $n 0 0 0" "int dev_Layer3_ForwardingMetric set 1" "@end_session")
expect "$out" "dev_Layer3_ForwardingMetric = 0" "apply = 0"
metric1() { "$in" ip route | grep -q "^10.9.0.0/16 via $gw2 .*metric 1"; }
within 30 metric1 || fail "routes after the metric: $("$in" ip route)"
orch_idle
# A new gateway leaves no route through the old one, in either table.
out=$(dev "@locate $n 0 0 0" "text dev_Layer3_GatewayIPAddress set $gw3" "@end_session")
expect "$out" "dev_Layer3_GatewayIPAddress = 0" "apply = 0"
within 30 routed "$gw3" || fail "routes after the new gateway: $("$in" ip route)"
! routed "$gw2" || fail "the old gateway's route stayed: $("$in" ip route)"
within 30 lan_via 10.9.0.7 "$gw3" || fail "the LAN's route after the new gateway: $(lan_get 10.9.0.7)"
orch_idle
out=$(dev "@locate $n 0 0 0" "obj dev_obj_forward del" "@end_session" "int dev_Layer3_ForwardNumOfEntries get")
expect "$out" "dev_obj_forward = 0" "dev_Layer3_ForwardNumOfEntries = 0 value = 0 " "apply = 0"
undone "fwd_del $n"
unrouted() { ! "$in" ip route | grep -q '^10.9.0.0/16' && lan_via 10.9.0.7 "$gw"; }
within 30 unrouted || fail "routes after the delete: $("$in" ip route); the LAN's: $(lan_get 10.9.0.7)"
orch_idle

# A subnet behind a router on the LAN, on the LAN bridge; an entry without
# an Interface, routed by its gateway (its empty Interface, sent back as
# read, taken). Then, judged with nothing written: host bits outside the
# netmask, and another entry's destination with another mask.
add_forward
lan_n=$n
out=$(dev "@locate $n 0 0 0" "text dev_Layer3_DestIPAddress set 10.8.0.0" "text dev_Layer3_DestSubnetMask set 255.255.0.0" \
  "text dev_Layer3_GatewayIPAddress set 192.168.1.9" "text dev_Forwarding_Interface set InternetGatewayDevice.LANDevice.1" \
  "int dev_Layer3_DestIPAddress done 1" "int dev_Layer3_DestSubnetMask done 1" "@end_session")
expect "$out" "apply = 0"
if grep -qE '^[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "a LAN route call failed: $out"; fi
orch_idle
add_forward
out=$(dev "@locate $n 0 0 0" "text dev_Layer3_GatewayIPAddress set $gw2" "text dev_Layer3_DestIPAddress set 10.7.0.0" \
  "text dev_Layer3_DestSubnetMask set 255.255.0.0" "int dev_Layer3_DestIPAddress done 1" \
  "int dev_Layer3_DestSubnetMask done 1" "@end_session" "text dev_Forwarding_Interface get" \
  "text dev_Forwarding_Interface set ''")
expect "$out" "apply = 0" 'dev_Forwarding_Interface = 0 value = ""' "dev_Forwarding_Interface = 0"
if grep -qE '^[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "a route without an Interface failed: $out"; fi
both() { "$in" ip route | grep -q "^10.8.0.0/16 via 192.168.1.9 dev br0.1 " && "$in" ip route | grep -q "^10.7.0.0/16 via $gw2 " &&
  lan_via 10.8.0.7 192.168.1.9 && lan_via 10.7.0.7 "$gw2"; }
within 30 both || fail "routes: $("$in" ip route); the LAN's: $(lan_get 10.8.0.7) $(lan_get 10.7.0.7)"
orch_idle
add_forward
for case in "192.168.81.5 255.255.255.0" "10.7.0.0 255.255.255.0"; do
  set -- $case
  out=$(dev "@locate $n 0 0 0" "@probe on" "text dev_Layer3_DestIPAddress set $1" "text dev_Layer3_DestSubnetMask set $2" \
    "int dev_Layer3_DestIPAddress done 1" "int dev_Layer3_DestSubnetMask done 1" "@probe off" \
    "text dev_Layer3_DestIPAddress get")
  expect "$out" "dev_Layer3_DestIPAddress = -2" "dev_Layer3_DestSubnetMask = -2" 'dev_Layer3_DestIPAddress = 0 value = ""'
done
for m in $n $lan_n $((lan_n + 1)); do
  orch_idle
  out=$(dev "@locate $m 0 0 0" "obj dev_obj_forward del" "@end_session")
  expect "$out" "dev_obj_forward = 0" "apply = 0"
  undone "fwd_del $m"
done
none() { ! "$in" ip route | grep -qE '^10\.[78]\.0\.0/16' && lan_via 10.8.0.7 "$gw" && lan_via 10.7.0.7 "$gw"; }
within 30 none || fail "routes after the deletes: $("$in" ip route)"
echo PASS
