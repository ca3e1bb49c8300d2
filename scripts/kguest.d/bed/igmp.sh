#!/bin/bash
# igmpproxy in the gateway (upstream eth4 to isp, downstream eth0) forwards
# a group sent in isp to a LAN host that joined it.
. "$(dirname "$0")/lib.sh"
bed_box isp lanhost0
gw ip addr add 10.65.0.1/24 dev eth4
gw ip addr add 192.168.1.1/24 dev eth0
on isp ip addr add 10.65.0.2/24 dev eth0
on isp ip route add 224.0.0.0/4 dev eth0
on lanhost0 ip addr add 192.168.1.10/24 dev eth0
on lanhost0 ip route add default via 192.168.1.1
# the join goes out of the route for the group
on lanhost0 ip route add 224.0.0.0/4 dev eth0
printf 'quickleave\nphyint eth4 upstream ratelimit 0 threshold 1\n  altnet 10.65.0.0/24\nphyint eth0 downstream ratelimit 0 threshold 1\n' >/tmp/igmpproxy.conf
bg gw igmpproxy -d -v /tmp/igmpproxy.conf >/tmp/igmpproxy.log 2>&1
if wait_for 20 gw sh -c '[ "$(grep -c eth /proc/net/ip_mr_vif)" -ge 2 ]'; then
  ok "igmpproxy made its multicast interfaces"
else bad "no multicast interfaces: $(tail -n 5 /tmp/igmpproxy.log | tr '\n' '|')"; fi
bg on lanhost0 socat -u UDP4-RECV:5001,ip-add-membership=239.1.2.3:192.168.1.10,reuseaddr OPEN:/tmp/igmp.got,creat,append
send() {
  echo hello | on isp socat -u - UDP4-DATAGRAM:239.1.2.3:5001,ip-multicast-ttl=8,ip-multicast-if=10.65.0.2
  grep -q hello /tmp/igmp.got
}
if wait_for 30 send; then ok "a datagram to 239.1.2.3 from isp reached the joined LAN host"
else bad "nothing forwarded: $(gw cat /proc/net/ip_mr_cache | tr '\n' '|') $(tail -n 5 /tmp/igmpproxy.log | tr '\n' '|')"; fi
check "the route for the group in the kernel's cache" gw grep -qi 'EF010203\|030201EF' /proc/net/ip_mr_cache
bed_end
