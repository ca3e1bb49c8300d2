#!/usr/bin/env bash
# The sandbox of scripts/run.sh: lanhost0, on the wire of eth0 under br0.1,
# takes a lease from the gateway's DHCP server with busybox udhcpc (in
# 192.168.1.2-254, router and DNS server 192.168.1.1) and asks the DNS
# proxy there for the gateway's own name.
# usage: dhcps_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi

# The lease script prints what the server handed out and takes the
# address, so that the host can ask the proxy (never the host's default
# script, which would write the host's /etc/resolv.conf).
script=$root/tmp/lanhost0-lease.sh
cat >"$script" <<'SCRIPT'
#!/bin/sh
[ "$1" = bound ] || exit 0
echo "lease $ip $subnet $router $dns"
ip addr add "$ip/24" dev "$interface"
SCRIPT
chmod 755 "$script"
lease=
leased() { lease=$("$root/in" lanhost0 busybox udhcpc -i eth0 -n -q -f -t 5 -T 1 -s "$script" 2>/dev/null | grep '^lease '); }
within 90 leased || fail "lanhost0 got no lease: $lease"
read -r _ ip mask router dns <<<"$lease"
case $ip in 192.168.1.*) ;; *) fail "lease out of the pool: $lease" ;; esac
host=${ip##*.}
[ "$host" -ge 2 ] && [ "$host" -le 254 ] || fail "lease out of the pool: $lease"
[ "$mask $router $dns" = "255.255.255.0 192.168.1.1 192.168.1.1" ] || fail "lease: $lease"
answer=
answers() { answer=$("$root/in" lanhost0 busybox nslookup modem 192.168.1.1 2>&1) && grep -q '^Address: 192.168.1.1$' <<<"$answer"; }
within 30 answers || fail "the DNS proxy does not answer modem: $answer"
"$root/cli" query dhcps-0:leases | grep -qx "dhcps-0:lease0.ip=$ip" || fail "dhcps-0:leases: $("$root/cli" query dhcps-0:leases)"
# The host as it was, for the next test of a shared sandbox.
"$root/in" lanhost0 ip addr del "$ip/24" dev eth0
echo "PASS"
