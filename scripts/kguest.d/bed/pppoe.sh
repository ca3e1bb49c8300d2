#!/bin/bash
# A PPPoE session: Debian's pppoe-server in isp (its pppd over a pty: this
# pppoe-server has no kernel mode) and pppd with the kernel's pppoe plugin
# in the gateway, PAP with secrets written into the guest's overlay only.
. "$(dirname "$0")/lib.sh"
bed_box isp
check "modprobe pppoe and ppp_async" modprobe -a pppoe ppp_async
printf '"bed" * "bedsecret" *\n' >/etc/ppp/pap-secrets
printf 'require-pap\nlcp-restart 1\nlcp-echo-interval 0\nnoipdefault\nnodefaultroute\n' >/tmp/pppoe-server-options
check "pppoe-server starts in isp" on isp pppoe-server -I eth0 -L 10.64.0.1 -R 10.64.0.2 -N 2 \
  -O /tmp/pppoe-server-options -X /tmp/pppoe-server.pid
bg gw pppd plugin pppoe.so nic-eth4 user bed password bedsecret noauth nodetach \
  lcp-restart 1 lcp-echo-interval 0 noipdefault nodefaultroute usepeerdns unit 0 >/tmp/pppd.log 2>&1
if wait_for 40 gw sh -c 'ip -4 addr show dev ppp0 | grep -q "inet 10.64.0.2 peer 10.64.0.1"'; then
  ok "pppd brought ppp0 up with 10.64.0.2 from the server"
else
  bad "no session: $(tail -n 8 /tmp/pppd.log | tr '\n' '|')"
fi
check "ping to the server over the session" gw ping -c 2 -i 0.2 -W "$((2 * scale))" 10.64.0.1
check "the server's end of the session (ppp0 in isp)" on isp ip -4 addr show dev ppp0
bed_end
