#!/bin/bash
# An 802.1Q link over a LAN port: traffic on eth0.10 leaves tagged, as the
# capture on the far end's parent shows.
. "$(dirname "$0")/lib.sh"
bed_box lanhost0
check "vlan link eth0.10" gw ip link add link eth0 name eth0.10 type vlan id 10
gw ip link set eth0.10 up
gw ip addr add 10.10.0.1/24 dev eth0.10
on lanhost0 ip link add link eth0 name eth0.10 type vlan id 10
on lanhost0 ip link set eth0.10 up
on lanhost0 ip addr add 10.10.0.2/24 dev eth0.10
bg on lanhost0 tcpdump -l -nn -e -i eth0 -c 2 vlan 10 >/tmp/vlan.cap 2>/tmp/vlan.err
wait_for 20 grep -q 'listening on' /tmp/vlan.err || bad "tcpdump did not start: $(cat /tmp/vlan.err)"
check "ping over the vlan link" gw ping -c 2 -i 0.2 -W "$((2 * scale))" 10.10.0.2
if wait_for 10 sh -c '[ "$(grep -c "vlan 10" /tmp/vlan.cap)" -ge 2 ]'; then
  ok "frames tagged with vlan 10 seen on the parent"
else bad "no tagged frames on the parent: $(tr '\n' '|' </tmp/vlan.cap)"; fi
bed_end
