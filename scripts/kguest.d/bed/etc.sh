#!/bin/bash
# Every box writes an /etc of its own: a LAN host's busybox udhcpc with its
# default script and the gateway's edit of its hosts file leave the
# machine's files byte for byte, and the host reads the leased name server
# from its own resolv.conf.
. "$(dirname "$0")/lib.sh"
sums() { sha256sum /etc/resolv.conf /etc/hosts /etc/hostname 2>&1; }
before=$(sums)
bed_box lanhost0
own() { [ "$("$@" stat -c %d /etc)" != "$(stat -c %d /etc)" ]; }
check "the gateway's /etc is its own" own gw
check "lanhost0's /etc is its own" own on lanhost0
gw ip addr add 192.168.1.1/24 dev eth0
bg gw dnsmasq -k --conf-file=/dev/null --pid-file= --leasefile-ro --port=0 --interface=eth0 --bind-interfaces \
  --dhcp-range=192.168.1.100,192.168.1.199,255.255.255.0,1h --dhcp-option=6,192.168.1.1
leased() { on lanhost0 busybox udhcpc -i eth0 -n -q -t 2; }
check "lanhost0 takes a lease with udhcpc's default script" wait_for 60 leased
check "lanhost0 reads the leased name server from its resolv.conf" \
  on lanhost0 grep -qx 'nameserver 192.168.1.1' /etc/resolv.conf
hosts() { gw sh -c 'echo "192.168.1.1 gateway" >>/etc/hosts' && gw grep -qx '192.168.1.1 gateway' /etc/hosts; }
check "the gateway writes its hosts file" hosts
same() { [ "$(sums)" = "$before" ]; }
check "the machine's resolv.conf, hosts and hostname are unchanged" same
bed_end
