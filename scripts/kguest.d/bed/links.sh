#!/bin/bash
# Module loading, dummy links and a prio queue with sfq under a band and
# the fw classifier steering marked packets into it, on a LAN port.
. "$(dirname "$0")/lib.sh"
bed_box lanhost0
check "modprobe loads dummy from the kernel's modules" modprobe dummy
check "dummy listed in /proc/modules" grep -q '^dummy ' /proc/modules
dummy_up() { gw ip link add dsl0 type dummy && gw ip link set dsl0 up; }
check "dummy link up" dummy_up
gw ip addr add 192.168.1.1/24 dev eth0
on lanhost0 ip addr add 192.168.1.10/24 dev eth0
check "prio queue with three bands" gw tc qdisc add dev eth0 root handle 1: prio bands 3
check "sfq under band 2" gw tc qdisc add dev eth0 parent 1:2 handle 20: sfq perturb 10
check "fw filter: mark 0x10 to band 2" \
  gw tc filter add dev eth0 parent 1: protocol ip prio 1 handle 0x10 fw flowid 1:2
check "iptables marks pings" gw iptables -t mangle -A OUTPUT -o eth0 -p icmp -j MARK --set-mark 0x10
check "ping through the queue" gw ping -c 3 -i 0.2 -W "$((2 * scale))" 192.168.1.10
sent=$(gw tc -s qdisc show dev eth0 | awk '/^qdisc sfq 20:/{getline; print $4}')
if [ "${sent:-0}" -ge 3 ]; then ok "sfq saw the marked pings ($sent packets)"; else
  bad "sfq saw ${sent:-no} packets: $(gw tc -s qdisc show dev eth0 | tr '\n' '|')"; fi
gw iptables -t mangle -F OUTPUT
unload() { gw ip link del dsl0 && rmmod dummy && ! grep -q '^dummy ' /proc/modules; }
check "rmmod unloads dummy once its link is gone" unload
bed_end
