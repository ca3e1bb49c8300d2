#!/usr/bin/env bash
# The sandbox of scripts/run.sh with real connections: anti-DoS on with a
# tcp limit of 5 per minute on wan-0. Pings from the provider and
# connections from a LAN host do not count against it: the provider's first
# four TCP connections get through and the fifth within the minute is
# dropped. Each protocol of the rule has a list of its own, recorded on the
# WAN interface only. The settings, the LAN host's address and the test
# server are put back or ended however the test ends, so that it can share
# its sandbox.
# usage: antidos_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi
in=$root/in
cli=$root/cli

wan_ip() { "$in" ip -4 -o addr show dev nas0 | sed -n 's/.* inet \([0-9.]*\)\/.*/\1/p'; }
has_wan() { [ -n "$(wan_ip)" ]; }
within 120 has_wan || fail "nas0 got no address"
ip=$(wan_ip)
# The test server's port, its own on a shared sandbox (7100 is the port
# mappings' of agent_device_secqos_sandbox_test).
port=7200

# A LAN host on its port of br0.1.
"$in" lanhost1 ip addr add 192.168.1.251/24 dev eth0
undo '"$in" lanhost1 ip addr del 192.168.1.251/24 dev eth0'

# (on a sandbox others share, another client may hold the request lock or
# security-0's transaction for a while)
begin() { "$cli" command cfgmgr-0:begin_transaction security-0 >/dev/null 2>&1; }
sec() {
  local key=$1 value=$2
  within 30 begin || fail "no transaction on security-0: $("$cli" command cfgmgr-0:begin_transaction security-0 2>&1)"
  "$cli" set "security-0:$key" "$value" >/dev/null || fail "set $key $value refused"
  "$cli" command cfgmgr-0:commit security-0 >/dev/null
  "$cli" command cfgmgr-0:end_transaction security-0 >/dev/null
}
sec_get() {  # KEY: the items security-0 answers for KEY, as key=value lines
  within 30 begin || fail "no transaction on security-0: $("$cli" command cfgmgr-0:begin_transaction security-0 2>&1)"
  "$cli" get "security-0:$1" || true
  "$cli" command cfgmgr-0:end_transaction security-0 >/dev/null
}
# What the test changes, as it was: put back when it ends (each set in a
# transaction of its own, so that an unfinished one of the test's cannot
# stop it).
was=$(sec_get FWL.settings; sec_get FWL.spi.wan-0; sec_get FWL.antidos.wan-0)
changed=(FWL.spi.wan-0 FWL.antidos.wan-0.tcp.period FWL.antidos.wan-0.tcp.threshold FWL.antidos.enabled)
for k in "${changed[@]}"; do
  grep -q "^security-0:$k=." <<<"$was" || fail "security-0 has no $k: $was"
done
put_back() {
  local k
  for k in "${changed[@]}"; do
    "$root/set_config" security-0 "$k" "$(sed -n "s/^security-0:$k=//p" <<<"$was")" >/dev/null 2>&1 || true
  done
  "$cli" command security-0:FWL.apply all >/dev/null 2>&1 || true
}
undo put_back
# No stateful inspection on the WAN, so the provider may open connections.
sec FWL.spi.wan-0 0
sec FWL.antidos.wan-0.tcp.period min
sec FWL.antidos.wan-0.tcp.threshold 5
sec FWL.antidos.enabled 1
"$cli" command security-0:FWL.apply all >/dev/null || fail "apply refused"

rules=$("$in" iptables-save -t filter | grep -- '^-A antidos-filter ' || true)
records=$(grep -- '--set' <<<"$rules" || true)
[ "$(wc -l <<<"$records")" -eq 3 ] || fail "record rules: $rules"
while read -r r; do
  grep -q -- "^-A antidos-filter -i nas0 -p \([a-z]*\) .*--set --name antidos-wan-0-\1 " <<<"$r" \
    || fail "record rule without the WAN interface or its own list: $r"
done <<<"$records"
names=$(grep -o -- '--name [^ ]*' <<<"$rules" | sort -u | wc -l)
[ "$names" -eq 3 ] || fail "one list name per protocol: $rules"
grep -q -- '^-A antidos-filter -i nas0 -p tcp -m state --state NEW -m recent --update --seconds 60 --hitcount 5 --name antidos-wan-0-tcp ' \
  <<<"$rules" || fail "tcp check rule: $rules"

# A TCP server in the gateway on every address, away from the test's
# output (ctest waits for every holder of it) and ended with the test.
(exec "$in" /usr/bin/socat "TCP-LISTEN:$port,fork,reuseaddr" SYSTEM:'echo up') </dev/null >/dev/null 2>&1 &
server=$!
undo 'kill "$server"; wait "$server"'
listening() { "$in" ss -ltn | grep -q ":$port "; }
within 10 listening || fail "the test server did not listen"

wait_s=$(awk -v k="$scale" 'BEGIN { w = 3 * k; printf "%d", w < 3 ? 3 : w }')
connect() {  # connect HOST ADDRESS: true when the server answered
  [ "$("$in" "$1" /usr/bin/socat -u "TCP:$2:$port,connect-timeout=$wait_s" - 2>/dev/null)" = up ]
}
lan() { connect lanhost1 192.168.1.1 || fail "LAN connection $1 refused"; }

for i in 1 2 3 4; do "$in" isp /usr/bin/ping -c 1 -W "$wait_s" "$ip" >/dev/null || fail "ping $i lost"; done
for i in 1 2 3 4 5 6; do lan "$i"; done
for i in 1 2 3 4; do
  connect isp "$ip" || fail "WAN connection $i dropped"
  lan "after WAN $i"
done
if connect isp "$ip"; then fail "the fifth WAN connection within the minute got through"; fi
lan "after the limit"

# Only the provider's address is in the WAN's tcp list.
list=$("$in" cat /proc/net/xt_recent/antidos-wan-0-tcp)
grep -q "src=10.0.0.1 " <<<"$list" || fail "tcp list: $list"
if grep -q "192.168.1.251" <<<"$list"; then fail "LAN traffic recorded in the WAN's list: $list"; fi

# Everything as it was: the settings read back as before.
run_undos
now=$(sec_get FWL.settings; sec_get FWL.spi.wan-0; sec_get FWL.antidos.wan-0)
[ "$now" = "$was" ] || fail "security-0 after the test: $now; before: $was"
if sandbox_own; then
  kill -INT -- "-$pid"
  said() { grep -q "^Sandbox stopped: .*$root is removed.$" "$log"; }
  within 30 said || fail "no line saying the sandbox stopped"
fi
echo "PASS"
