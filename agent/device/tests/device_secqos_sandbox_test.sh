#!/usr/bin/env bash
# The device functions of LAN access security, port mapping and QoS through
# devcall against the sandbox of scripts/run.sh: every getter answers on the
# factory configuration; the MAC filter, a port mapping reached from the
# provider, the configuration password and a QoS classification land in
# the gateway's tables and files. Each step is undone after its checks, and
# by the test's end when a check fails (undo, scripts/sandbox_lib.sh), so
# the test can share its sandbox (GW_SHARED_SANDBOX) with others. In the bed
# (GW_BED=1, the guest's shared sandbox) only the QoS step runs, checked in
# tc as well.
# usage: device_secqos_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
[ -x "$bin/../tests/devcall" ] || { echo "devcall is not built"; exit 77; }
command -v perl >/dev/null || { echo "needs perl"; exit 77; }
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }
. "$(dirname "$0")/devcall_sandbox.sh"
# The undos of the steps (best effort, never failing the test).
nat_del() { dev "@locate 1 1 1 $1" "obj dev_wan_add_remove_nat_entry del"; }
mac_back() { dev "@send wrap set security-0 FWL.macfilter.flush_list ''" "int dev_MACFilter_Enable set 0" "@end_session"; }
fw_on() { dev "@locate 1 1 1 0" "int dev_WANX_FWEnabled set 1" "@end_session"; }
host_back() {  # host address: lanhost0 without it and its default route
  "$in" lanhost0 ip route del default via 192.168.1.1
  "$in" lanhost0 ip addr del "$1/24" dev eth0
}

# The security and port-mapping steps run outside the bed (the host covers
# them; the bed checks what needs its kernel).
if [ "$bed" != 1 ]; then
# The factory configuration: WANDevice 1's first connection device is wan-0.
out=$(dev "@locate 1 1 1 0" "text dev_LAN_ConfigPassword get" "text dev_LAN_AdminPassword get" \
  "int dev_MACFilter_Enable get" "text dev_MACFilter_MACAddressList get" "int dev_MACFilter_NumberOfEntries get" \
  "int dev_MACFilter_SourceMACList get" "int enable_qos get" "int dev_NumNATEntries get" \
  "int dev_WANPPP_NumNATEntries get" "int dev_WANX_NATEnabled get" "int dev_WANX_FWEnabled get" \
  "inst get_nat_instance" "inst get_classification_instance" "inst get_queue_instance")
expect "$out" 'dev_MACFilter_Enable = 0 value = 0 ' 'enable_qos = 0 value = 0 ' 'dev_NumNATEntries = 0 value = 0 ' \
  'dev_WANX_NATEnabled = 0 value = 1 ' 'get_queue_instance = 0 list =' 'dev_LAN_ConfigPassword = 0 value = ""'
if grep -qE '[A-Za-z_]+ = -[0-9]+( number|$)' <<<"$out"; then fail "a getter failed on the factory configuration: $out"; fi

# The MAC filter: the list replaced whole, applied at the session's end.
undo mac_back
out=$(dev "text dev_MACFilter_MACAddressList set aa:bb:cc:dd:ee:ff,11:22:33:44:55:66" "int dev_MACFilter_Enable set 1" \
  "int dev_MACFilter_MACAddressList done 1" "@end_session")
expect "$out" "apply = 0"
macs=$("$in" iptables -S macfilter-filter | grep -c -- '-m mac --mac-source .* -j DROP' || true)
[ "$macs" = 2 ] || fail "MAC filter rules: $("$in" iptables -S macfilter-filter)"
# The filter as it was: no address and off.
orch_idle
out=$(dev "@send wrap set security-0 FWL.macfilter.flush_list ''" "int dev_MACFilter_Enable set 0" "@end_session")
expect "$out" "send = 0" "apply = 0"
unfiltered() { ! "$in" iptables -S macfilter-filter | grep -q -- '--mac-source'; }
within 30 unfiltered || fail "MAC filter rules after the undo: $("$in" iptables -S macfilter-filter)"
undone mac_back
orch_idle

# A port mapping 800 -> 192.168.1.10:80 on the WAN connection.
out=$(dev "@locate 1 1 1 0" "obj dev_wan_add_remove_nat_entry add")
expect "$out" "dev_wan_add_remove_nat_entry = 0 number = "
n=$(sed -n 's/^dev_wan_add_remove_nat_entry = 0 number = \([0-9]*\)$/\1/p' <<<"$out")
undo "nat_del $n"
# The add applies the security rules at once: on a busy machine orch may
# still be at it when the next request comes.
orch_idle
out=$(dev "@locate 1 1 1 $n" "int dev_wan_nat_enabled get" "text dev_wan_nat_name get" "text dev_wan_nat_client_ip get" \
  "text dev_wan_nat_protocol get" "int dev_wan_nat_external_port get" "int dev_wan_nat_internal_port get" \
  "int dev_wan_nat_ext_port_end_range get" "text dev_wan_nat_remote_host get" "int dev_wan_nat_lease_duration get" \
  "int dev_wan_nat_internal_port set 80" "int dev_wan_nat_external_port set 800" \
  "text dev_wan_nat_client_ip set 192.168.1.10" "int dev_wan_nat_enabled set 1" "int dev_wan_nat_enabled done 1" \
  "@end_session" "inst get_nat_instance")
expect "$out" 'dev_wan_nat_name = 0 value = "tmp_rule"' 'dev_wan_nat_client_ip = 0 value = "0.0.0.0"' \
  "get_nat_instance = 0 list = $n" "apply = 0"
if grep -qE '[A-Za-z_]+ = -[0-9]+( number|$)' <<<"$out"; then fail "a port-mapping call failed: $out"; fi
dnat() { "$in" iptables -t nat -S portforwarding-dnat; }
has_dnat() { dnat | grep -qF -- "--dport 800 -j DNAT --to-destination $1:80"; }
within 30 has_dnat 192.168.1.10 || fail "forwarding: $(dnat)"

undo "host_back 192.168.1.10"
"$in" lanhost0 ip addr add 192.168.1.10/24 dev eth0
"$in" lanhost0 ip route add default via 192.168.1.1
(exec "$in" lanhost0 python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 80))
s.listen(5)
while True:
    c, _ = s.accept()
    c.sendall(b"lan server\n")
    c.close()
') >/dev/null 2>&1 &
server=$!
undo 'kill "$server"; wait "$server"'
listening() { "$in" lanhost0 ss -ltn | grep -q ':80 '; }
within 10 listening || fail "the LAN server did not listen"
reach() {
  "$in" isp python3 -c '
import socket, sys
s = socket.create_connection((sys.argv[1], 800), timeout=float(sys.argv[2]))
sys.exit(0 if s.recv(100) == b"lan server\n" else 1)' "$(wan_ip)" "$(awk -v k="$scale" 'BEGIN { print 3 * k }')"
}
within 10 reach || fail "the provider did not reach the LAN server through port 800"
# The host as it was: no server, route or address of this test.
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
undone 'kill "$server"; wait "$server"'
host_back 192.168.1.10
undone "host_back 192.168.1.10"
# A new client moves the forwarding at the session's end; a delete removes it.
orch_idle
out=$(dev "@locate 1 1 1 $n" "text dev_wan_nat_client_ip set 192.168.1.11" "@end_session")
within 30 has_dnat 192.168.1.11 || fail "forwarding after the client change: $(dnat)"
orch_idle
out=$(dev "@locate 1 1 1 $n" "obj dev_wan_add_remove_nat_entry del")
expect "$out" "dev_wan_add_remove_nat_entry = 0"
gone() { ! dnat | grep -q -- "--dport 800 "; }
within 30 gone || fail "forwarding after the delete: $(dnat)"
undone "nat_del $n"
orch_idle

# Mappings as wholes, with real datagrams from the provider: a UDP range
# whose values come in any order lands port for port on its client; a
# second mapping onto ports an enabled one forwards, and a client off the
# LAN, are refused (9007) and never written. UDP listeners on lanhost0
# (192.168.1.10) and lanhost1 (192.168.1.11), ports 9100 to 9105, log
# "<port> <datagram>". Put back however the test ends, registered before
# the first of them is made.
udp0= udp1= relay=
pm_undo() {
  local p h
  for p in $udp0 $udp1 $relay; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for h in 0 1; do
    "$in" lanhost$h ip route del default via 192.168.1.1 2>/dev/null || true
    "$in" lanhost$h ip addr del 192.168.1.1$h/24 dev eth0 2>/dev/null || true
  done
}
undo pm_undo
for h in 0 1; do
  "$in" lanhost$h ip addr add 192.168.1.1$h/24 dev eth0
  "$in" lanhost$h ip route add default via 192.168.1.1
  (exec "$in" lanhost$h python3 -c '
import select, socket, sys
socks = []
for port in range(9100, 9106):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    socks.append(s)
out = open(sys.argv[1], "a", buffering=1)
while True:
    for s in select.select(socks, [], [])[0]:
        out.write("%d %s\n" % (s.getsockname()[1], s.recv(64).decode()))
' "$test_tmp/pm-udp$h.log") >/dev/null 2>&1 &
  eval "udp$h=\$!"
done
# A TCP listener of the provider's own at 10.0.0.1:7100: a forward to it
# would make the gateway a relay for any WAN host.
(exec "$in" isp python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.0.0.1", 7100))
s.listen(5)
out = open(sys.argv[1], "a", buffering=1)
while True:
    c, a = s.accept()
    out.write("%s\n" % a[0])
    c.close()
' "$test_tmp/pm-relay.log") >/dev/null 2>&1 &
relay=$!
orch_idle
out=$(dev "@locate 1 1 1 0" "obj dev_wan_add_remove_nat_entry add")
orch_idle
out+=$'\n'$(dev "@locate 1 1 1 0" "obj dev_wan_add_remove_nat_entry add")
orch_idle
n2=$(sed -n 's/^dev_wan_add_remove_nat_entry = 0 number = \([0-9]*\)$/\1/p' <<<"$out" | sed -n 1p)
n3=$(sed -n 's/^dev_wan_add_remove_nat_entry = 0 number = \([0-9]*\)$/\1/p' <<<"$out" | sed -n 2p)
[ -n "$n2" ] && undo "nat_del $n2"
[ -n "$n3" ] && undo "nat_del $n3"
[ -n "$n2" ] && [ -n "$n3" ] || fail "mapping adds: $out"
# The protocol before any port, the end of the range before its start.
out=$(dev "@locate 1 1 1 $n2" "text dev_wan_nat_protocol set UDP" "int dev_wan_nat_internal_port set 9100" \
  "int dev_wan_nat_ext_port_end_range set 8505" "int dev_wan_nat_external_port set 8500" \
  "text dev_wan_nat_client_ip set 192.168.1.10" "int dev_wan_nat_enabled set 1" "int dev_wan_nat_enabled done 1" \
  "@end_session" "int dev_wan_nat_ext_port_end_range get" "text dev_wan_nat_protocol get")
expect "$out" "dev_wan_nat_enabled = 0 value = 1 " "dev_wan_nat_ext_port_end_range = 0 value = 8505 " \
  'dev_wan_nat_protocol = 0 value = "UDP"'
orch_idle
# UDP 8503-8504 again, to lanhost1: refused at the request's end.
out=$(dev "@locate 1 1 1 $n3" "text dev_wan_nat_client_ip set 192.168.1.11" "int dev_wan_nat_external_port set 8503" \
  "int dev_wan_nat_ext_port_end_range set 8504" "text dev_wan_nat_protocol set UDP" "int dev_wan_nat_enabled set 1" \
  "int dev_wan_nat_enabled done 1" "@end_session" "int dev_wan_nat_enabled get")
expect "$out" "dev_wan_nat_enabled = -2 value = 1 " "dev_wan_nat_enabled = 0 value = 0 "
# An enabled TCP 7100 mapping to lanhost1 (no listener there), then the
# provider's address as its client: refused by security-0 (9007), so the
# relay check below would find the provider's listener reached otherwise.
orch_idle
out=$(dev "@locate 1 1 1 $n3" "text dev_wan_nat_protocol set TCP" "int dev_wan_nat_external_port set 7100" \
  "int dev_wan_nat_ext_port_end_range set 0" "int dev_wan_nat_internal_port set 7100" \
  "int dev_wan_nat_enabled set 1" "int dev_wan_nat_enabled done 1" "@end_session" "int dev_wan_nat_enabled get")
expect "$out" "dev_wan_nat_enabled = 0 value = 1 "
orch_idle
out=$(dev "@locate 1 1 1 $n3" "text dev_wan_nat_client_ip set 10.0.0.1" "text dev_wan_nat_client_ip get")
expect "$out" "dev_wan_nat_client_ip = -2" 'dev_wan_nat_client_ip = 0 value = "192.168.1.11"'
out=$(dev "@send wrap set security-0 NAT.port_forwarding.rule.$n3.client_ip 203.0.113.9")
grep -q '^send = 0' <<<"$out" && fail "security-0 took a client off the LAN: $out"
if dnat | grep -qE -- '--to-destination (10\.0\.0\.1|203\.0\.113\.9)|--dport 8503'; then fail "forwarding: $(dnat)"; fi
landed() {
  local k
  "$in" isp python3 -c '
import socket, sys
for port in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(("p" + port).encode(), (sys.argv[1], int(port)))
    s.close()' "$(wan_ip)" 8500 8501 8502 8503 8504 8505
  for k in 0 1 2 3 4 5; do grep -qx "910$k p850$k" "$test_tmp/pm-udp0.log" 2>/dev/null || return 1; done
}
within 30 landed || fail "the range did not land port for port: $(cat "$test_tmp/pm-udp0.log" 2>/dev/null); $(dnat)"
[ ! -s "$test_tmp/pm-udp1.log" ] || fail "a refused mapping got traffic: $(cat "$test_tmp/pm-udp1.log")"
grep -qvE '^910([0-5]) p850\1$' "$test_tmp/pm-udp0.log" && fail "a datagram off its port: $(cat "$test_tmp/pm-udp0.log")"
# Nothing reaches the provider's listener through the gateway, stateful
# inspection off or on.
relay_try() {
  "$in" isp python3 -c '
import socket, sys
try:
    socket.create_connection((sys.argv[1], 7100), timeout=2).close()
except OSError:
    pass' "$(wan_ip)"
}
orch_idle
undo fw_on
out=$(dev "@locate 1 1 1 0" "int dev_WANX_FWEnabled set 0" "@end_session")
expect "$out" "apply = 0"
relay_try
orch_idle
out=$(dev "@locate 1 1 1 0" "int dev_WANX_FWEnabled set 1" "@end_session")
expect "$out" "apply = 0"
undone fw_on
relay_try
orch_idle
[ ! -s "$test_tmp/pm-relay.log" ] || fail "the gateway relayed to the provider: $(cat "$test_tmp/pm-relay.log")"
pm_undo
undone pm_undo
orch_idle
out=$(dev "@locate 1 1 1 $n2" "obj dev_wan_add_remove_nat_entry del")
expect "$out" "dev_wan_add_remove_nat_entry = 0"
undone "nat_del $n2"
orch_idle
out=$(dev "@locate 1 1 1 $n3" "obj dev_wan_add_remove_nat_entry del")
expect "$out" "dev_wan_add_remove_nat_entry = 0"
undone "nat_del $n3"
orch_idle

# The configuration password becomes root's.
out=$(dev "text dev_LAN_ConfigPassword set s3cret")
expect "$out" "Set ConfigPassword to success."
hash_ok() {
  local h
  h=$(sed -n 's/^root:\([^:]*\):.*/\1/p' "$root/var/passwd")
  [ -n "$h" ] && [ "$(perl -e 'print crypt("s3cret", $ARGV[0])' "$h")" = "$h" ]
}
within 30 hash_ok || fail "root's hash: $(grep '^root' "$root/var/passwd" || true)"
# (root keeps this password: the empty one cannot be set back through the
# device function.)

fi

# A classification from 192.168.1.20 to a new queue: the first CoS of the
# factory's empty list is instance 1.
# qos-0's mappings and the two instance lists, read into $maps and $lists;
# false when orch refused the read (busy in the bed's emulated CPU), so
# that a refusal never reads as an empty list.
read_maps() {
  local o
  o=$(dev "@send wrap get qos-0 maps")
  grep -q '^send = 0' <<<"$o" || return 1
  maps=$(sed -n 's/^response [^ ]*:map[0-9]* = \([0-9]*\)$/\1/p' <<<"$o")
}
read_lists() {
  lists=$(dev "inst get_queue_instance" "inst get_classification_instance")
  [ "$(grep -c ' = 0 list =' <<<"$lists")" = 2 ]
}
within 30 read_maps || fail "qos-0's mappings: $(dev "@send wrap get qos-0 maps")"
maps_before=$maps
within 30 read_lists || fail "the instance lists: $lists"
lists_before=$lists
# (tried again while qos-0's list cannot be read and nothing was added: in
# the bed's emulated CPU orch may still be busy with an earlier apply)
add_queue() {
  out=$(dev "obj dev_obj_queue add" "inst get_queue_instance" "obj dev_obj_classification add")
  grep -qF "dev_obj_queue = 0 number = 1" <<<"$out" && return 0
  within 30 read_lists || fail "the instance lists: $lists"
  [ "$lists" = "$lists_before" ] || fail "a failed queue add changed the lists: $out"
  return 1
}
# The QoS as it was, should a check fail: what the step made deleted and
# QoS off (its own undo below checks each).
queued=0 c=
qos_back() {
  local m
  [ -z "$c" ] || dev "@locate $c 0 0 0" "obj dev_obj_classification del" "@end_session"
  [ "$queued" = 0 ] || dev "@locate 1 0 0 0" "obj dev_obj_queue del" "@end_session"
  if read_maps; then
    for m in $maps; do grep -qx -- "$m" <<<"$maps_before" || dev "@send wrap set qos-0 del_map $m"; done
  fi
  dev "int enable_qos set 0" "@end_session"
}
undo qos_back
within 30 add_queue || true
grep -qF "dev_obj_queue = 0 number = 1" <<<"$out" && queued=1
c=$(sed -n 's/^dev_obj_classification = 0 number = \([0-9]*\)$/\1/p' <<<"$out")
expect "$out" "dev_obj_queue = 0 number = 1" "get_queue_instance = 0 list = 1"
[ -n "$c" ] || fail "classification add: $out"
out=$(dev "@locate $c 0 0 0" "text dev_classification_sourceip set 192.168.1.20" \
  "text dev_classification_interface set InternetGatewayDevice.Layer2Bridging.Bridge.1" \
  "text dev_classification_sourceip get" "text dev_class_sourceip_range_end get" "text dev_classification_destip get" \
  "text dev_classification_destiprange get" "int dev_classification_sourceport get" "int dev_class_sourceportrange get" \
  "int dev_classification_destport get" "int dev_class_destportrange get" "text dev_classification_source_mac get" \
  "text dev_classification_dest_mac get" "text dev_classification_protocol get" "int dev_classification_tos get" \
  "@locate 1 0 0 0" "text dev_queue_interface set InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1" \
  "text dev_queue_interface get" "int queue_shaping_rate set 50" "int queue_shaping_rate get" \
  "int queue_shapingburst_size get" "int enable_qos set 1" "@end_session")
expect "$out" 'dev_classification_sourceip = 0 value = "192.168.1.20"' 'dev_classification_protocol = 0 value = "tcp"' \
  'dev_queue_interface = 0 value = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1"' \
  "queue_shaping_rate = 0 value = 50 " "apply = 0"
if grep -qE '[A-Za-z_]+ = -[0-9]+( number|$)' <<<"$out"; then fail "a QoS call failed: $out"; fi
marked() { "$in" iptables -t mangle -S qos-marker-pre | grep -q -- '-s 192.168.1.20/32 '; }
within 30 marked || fail "qos marks: $("$in" iptables -t mangle -S qos-marker-pre)"
# DSCPCheck is a DiffServ code point, the TOS byte's upper six bits: 0 (best
# effort) is one, and 46 counts a real EF packet (TOS 0xb8) from the host.
# The classification is then sent back as read, whole, and each criterion
# it has cleared by the value a new one reads.
post() { "$in" iptables -t mangle -L qos-marker-post -v -n -x; }
out=$(dev "@locate $c 0 0 0" "int dev_classification_tos set 0" "int dev_classification_tos get" \
  "int dev_classification_tos set 46" "@end_session")
expect "$out" "dev_classification_tos = 0 value = 0 " "apply = 0"
if grep -qE '^[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "a DSCP call failed: $out"; fi
ef_rule() { post | grep -q 'DSCP match 0x2e'; }
within 30 ef_rule || fail "qos marks for DSCP 46: $(post)"
undo "host_back 192.168.1.20"
"$in" lanhost0 ip addr add 192.168.1.20/24 dev eth0
"$in" lanhost0 ip route add default via 192.168.1.1
ef_counted() {
  "$in" lanhost0 python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, 0xb8)
s.settimeout(1)
s.connect_ex(("10.0.0.1", 9))
s.close()'
  post | awk '/DSCP match 0x2e/ && $1 > 0 { n++ } END { exit !n }'
}
within 30 ef_counted || fail "no EF packet counted: $(post)"
host_back 192.168.1.20
undone "host_back 192.168.1.20"
orch_idle
out=$(dev "@locate $c 0 0 0" "text dev_classification_interface set InternetGatewayDevice.Layer2Bridging.Bridge.1" \
  "text dev_classification_sourceip set 192.168.1.20" "text dev_class_sourceip_range_end set ''" \
  "text dev_classification_destip set ''" "text dev_classification_destiprange set ''" \
  "int dev_classification_sourceport set -1" "int dev_class_sourceportrange set -1" \
  "int dev_classification_destport set -1" "int dev_class_destportrange set -1" \
  "text dev_classification_source_mac set ''" "text dev_classification_dest_mac set ''" \
  "text dev_classification_protocol set tcp" "int dev_classification_tos set 46" "@end_session")
expect "$out" "apply = 0"
if grep -qE '^[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "the classification as read was refused: $out"; fi
orch_idle
out=$(dev "@locate $c 0 0 0" "int dev_classification_destport set 80" "@end_session")
expect "$out" "dev_classification_destport = 0" "apply = 0"
dport() { post | grep -q 'dpt:80 '; }
within 30 dport || fail "qos marks for port 80: $(post) after: $out"
orch_idle
out=$(dev "@locate $c 0 0 0" "text dev_classification_sourceip set ''" "int dev_classification_tos set -1" \
  "int dev_classification_destport set -1" "@end_session")
expect "$out" "apply = 0"
if grep -qE '^[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "a criterion was not cleared: $out"; fi
cleared() { ! marked && ! post | grep -qE 'DSCP match|dpt:80 ' && post | grep -q MARK; }
within 30 cleared || fail "qos marks after the clearing: $("$in" iptables -t mangle -S qos-marker-pre) $(post)"
# Where the kernel has htb, sfq and fw (the bed) the queue's class and the
# fw filter steering its mark stand in the traffic from the WAN (imq1). The
# upstream tree of a DSL WAN (imq2) roots on the device kernel's tbf_voip,
# which Debian's kernel lacks: the bed's own QoS test shapes an Ethernet
# WAN's upstream.
if [ "${GW_BED:-}" = 1 ]; then
  shaped() { local q; q=$("$in" tc qdisc show dev imq1) && grep -q 'qdisc sfq .* parent 1:100 ' <<<"$q"; }
  within 30 shaped || fail "imq1 qdiscs: $("$in" tc qdisc show dev imq1)"
  # (whole outputs: grep -q leaving early would fail the pipe)
  tcout=$("$in" tc class show dev imq1)
  grep -q 'class htb 1:100 parent 1:10 ' <<<"$tcout" || fail "imq1 classes: $tcout"
  tcout=$("$in" tc filter show dev imq1 parent 1:)
  grep -q ' fw .*handle 0xa classid 1:100' <<<"$tcout" || fail "imq1 filters: $tcout"
fi
# The QoS as it was: the rule, the queue and the mapping gone, QoS off.
# Each request is tried again while orch refuses it: in the bed's emulated
# CPU qos-0 may still be running the apply's long list of tc lines.
answers() {  # answers TEXT LINE...: devcall's output for the lines has TEXT
  local text=$1
  shift
  out=$(dev "$@")
  grep -qF -- "$text" <<<"$out"
}
# The deletes take their marks and class away in the session.
orch_idle
within 30 answers "dev_obj_classification = 0" "@locate $c 0 0 0" "obj dev_obj_classification del" "@end_session" ||
  fail "classification delete: $out"
# (a mapping's first mark is 10000 and up; 0xfffffffe marks voice)
unclassified() {
  ! "$in" iptables -t mangle -S qos-marker-pre | grep -- '--set-xmark' | grep -qv 0xfffffffe &&
    ! post | grep -q 'mark match'
}
within 30 unclassified || fail "qos marks after the delete: $("$in" iptables -t mangle -S qos-marker-pre) $(post)"
orch_idle
# The queue's class, wherever the kernel built it (the bed; a host with htb).
imq1_classes() { "$in" tc class show dev imq1; }
classed() { local c; c=$(imq1_classes) && grep -q 'class htb 1:100 ' <<<"$c"; }
had_class=$bed
if classed; then had_class=1; fi
within 30 answers "dev_obj_queue = 0" "@locate 1 0 0 0" "obj dev_obj_queue del" "@end_session" ||
  fail "queue delete: $out"
if [ "$had_class" = 1 ]; then
  unclassed() { local c; c=$(imq1_classes) && ! grep -q 'class htb 1:100 ' <<<"$c"; }
  within 30 unclassed || fail "imq1 classes after the deletes: $(imq1_classes)"
fi
maps_back() {  # every mapping the test made deleted
  local m
  read_maps || return 1
  for m in $maps; do
    grep -qx -- "$m" <<<"$maps_before" || answers "send = 0" "@send wrap set qos-0 del_map $m" || return 1
  done
  read_maps && [ "$maps" = "$maps_before" ]
}
within 30 maps_back || fail "QoS mappings after the undo: $maps, before: $maps_before; $out"
within 30 answers "apply = 0" "int enable_qos set 0" "@end_session" || fail "QoS off: $out"
as_before() { read_lists && [ "$lists" = "$lists_before" ] && read_maps && [ "$maps" = "$maps_before" ]; }
within 30 as_before || fail "after the undo: $lists maps $maps, before: $lists_before maps $maps_before"
unmarked() { ! "$in" iptables -t mangle -S qos-marker-pre | grep -q -- '-s 192.168.1.20/32 '; }
within 30 unmarked || fail "qos marks after the undo: $("$in" iptables -t mangle -S qos-marker-pre)"
undone qos_back
echo PASS
