#!/usr/bin/env bash
# The sandbox of scripts/run.sh: lanhost0, on the wire of eth0 under br0.1,
# takes a lease from the gateway's DHCP server with busybox udhcpc (in
# 192.168.1.2-254, router and DNS server 192.168.1.1) and asks the DNS
# proxy there for the gateway's own name; two hosts on other ports lease too.
# usage: dhcps_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi

# The lease script prints what the server handed out and takes the
# address, so that the host can ask the proxy (never the host's default
# script, which would write the host's /etc/resolv.conf). It notes each
# address it adds in the file $LEASES names first: lease_back HOST takes
# them away again however the test ends (undo, registered before the lease).
script=$root/tmp/lanhost0-lease.sh
cat >"$script" <<'SCRIPT'
#!/bin/sh
[ "$1" = bound ] || exit 0
echo "lease $ip $subnet $router $dns"
echo "$ip" >>"$LEASES"
ip addr add "$ip/24" dev "$interface"
SCRIPT
chmod 755 "$script"
leases() { echo "$root/tmp/lanhost-leases.$1"; }
udhcpc_on() {  # udhcpc_on HOST ARG...: udhcpc on the host's eth0 with the lease script
  local h=$1
  shift
  "$root/in" "$h" env LEASES="$(leases "$h")" busybox udhcpc -i eth0 -n -q -f -s "$script" "$@"
}
declare -A routed
lease_back() {
  local a
  [ -z "${routed[$1]:-}" ] || "$root/in" "$1" ip route del default via 192.168.1.1 2>/dev/null || true
  unset 'routed[$1]'
  if [ -e "$(leases "$1")" ]; then
    while read -r a; do "$root/in" "$1" ip addr del "$a/24" dev eth0 2>/dev/null || true; done <"$(leases "$1")"
    rm -f "$(leases "$1")"
  fi
}
lease=
leased_on() { lease=$(udhcpc_on "$1" -t 5 -T 1 2>/dev/null | grep '^lease '); }
undo "lease_back lanhost0"
within 90 leased_on lanhost0 || fail "lanhost0 got no lease: $lease"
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
lease_back lanhost0
undone "lease_back lanhost0"

# Every LAN port serves a host: lanhost2 and lanhost3, on the wires of eth2
# and eth3 under br0.1, lease, reach each other across the bridge and fetch
# a page from the provider through the NAT; their routes go with their
# addresses at the end. The server answers by now: one udhcpc run each,
# with its own retries (a poll of runs that each take seconds would outlast
# the test's time).
tries=$(awk -v k="$scale" 'BEGIN { t = 10 * k; printf "%d", t < 10 ? 10 : t }')
declare -A leased_ip
for h in lanhost2 lanhost3; do
  undo "lease_back $h"
  lease=$(udhcpc_on "$h" -t "$tries" -T 1 2>/dev/null | grep '^lease ') || fail "$h got no lease"
  read -r _ leased_ip[$h] _ <<<"$lease"
  routed[$h]=1
  "$root/in" "$h" ip route replace default via 192.168.1.1
done
[ "${leased_ip[lanhost2]}" != "${leased_ip[lanhost3]}" ] || fail "one address for two hosts: ${leased_ip[lanhost2]}"
pings() { "$root/in" lanhost2 /usr/bin/ping -c 1 -W 1 "${leased_ip[lanhost3]}" >/dev/null 2>&1; }
within 15 pings || fail "lanhost2 does not reach lanhost3 at ${leased_ip[lanhost3]}"
# One page from a server in isp, which ends with the test (its own
# process id, in its own namespace).
cat >"$test_tmp/isp-page" <<'PAGE'
#!/bin/sh
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nprovider page\n'
PAGE
chmod 755 "$test_tmp/isp-page"
pidfile=$test_tmp/isp-web.pid
stop_page() { [ ! -s "$pidfile" ] || "$root/in" isp kill "$(cat "$pidfile")" 2>/dev/null || true; }
trap 'stop_page; sandbox_stop' EXIT
(exec "$root/in" isp sh -c 'echo $$ >"$1"; exec /usr/bin/socat TCP-LISTEN:8088,fork,reuseaddr EXEC:"$2"' \
  sh "$pidfile" "$test_tmp/isp-page") >/dev/null 2>&1 &
wan_up() { [ "$("$root/cli" query wan-0:ConnectionStatus 2>/dev/null)" = "wan-0:ConnectionStatus=Connected" ]; }
within 120 wan_up || fail "wan-0 is not connected: $("$root/cli" query wan-0:ConnectionStatus 2>&1)"
page=
fetched() { page=$("$root/in" lanhost3 curl -s -m 5 http://10.0.0.1:8088/) && [ "$page" = "provider page" ]; }
within 30 fetched || fail "lanhost3 does not fetch the provider's page: $page"
stop_page
for h in lanhost2 lanhost3; do
  "$root/in" "$h" ip addr del "${leased_ip[$h]}/24" dev eth0
  unset 'routed[$h]'  # (gone with the address)
  lease_back "$h"
  undone "lease_back $h"
done

# The pool is judged whole at the commit: a router address or a mask that
# leaves the range outside the LAN's subnet is refused by its set_config,
# with the reason, and nothing is stored; dnsmasq keeps running on the
# file it had. A mask that is no netmask is refused at its set.
conf=$root/var/dnsmasq_dhcps.conf
# The pool's dnsmasq (in the foreground, so without a pid file): the one
# whose configuration is this root's.
dhcps_pid() { ps -eo pid=,args= | awk -v c="$conf" '$2 ~ /dnsmasq$/ { for (i = 3; i < NF; i++) if ($i == "-C" && $(i + 1) == c) print $1 }'; }
pool_back() {
  "$root/set_config" dhcps-0 gw 192.168.1.1 >/dev/null || echo "restore: set_config gw failed"
  "$root/set_config" dhcps-0 subnet 255.255.255.0 >/dev/null || echo "restore: set_config subnet failed"
}
trap 'pool_back; sandbox_stop' EXIT
before=$(cat "$conf")
pid=$(dhcps_pid)
[ -n "$pid" ] || fail "no dnsmasq for the pool: $(ps -eo pid=,args= | grep dnsmasq)"
for kv in "gw 10.1.1.1|is outside the LAN's subnet 10.1.1.0/255.255.255.0" \
  "subnet 255.255.255.252|is outside the LAN's subnet 192.168.1.0/255.255.255.252"; do
  out=$("$root/set_config" dhcps-0 ${kv%%|*} 2>&1) && fail "set_config ${kv%%|*} taken"
  grep -qF "status 22 (refused by dhcps-0: the " <<<"$out" || fail "set_config ${kv%%|*}: $out"
  grep -qF "${kv#*|}" <<<"$out" || fail "set_config ${kv%%|*}: $out"
done
out=$("$root/set_config" dhcps-0 subnet 255.0.255.0 2>&1) && fail "subnet 255.0.255.0 taken"
grep -qF "not a netmask" <<<"$out" || fail "subnet 255.0.255.0: $out"
[ "$(dhcps_pid)" = "$pid" ] || fail "dnsmasq ended or restarted (was $pid, now '$(dhcps_pid)')"
[ "$(cat "$conf")" = "$before" ] || fail "the pool's file changed: $(cat "$conf")"
# The pool back, applied: dnsmasq runs on the same file.
"$root/cli" command dhcps-0:apply >/dev/null || fail "apply of the pool back"
same_pool() { [ "$(cat "$conf")" = "$before" ] && [ -n "$(dhcps_pid)" ]; }
within 30 same_pool || fail "dnsmasq does not run on the pool's file after the apply: $(cat "$conf")"
trap sandbox_stop EXIT
echo "PASS"
