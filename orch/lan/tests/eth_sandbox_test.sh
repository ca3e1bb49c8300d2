#!/usr/bin/env bash
# The sandbox of scripts/run.sh: eth0 comes up with the board's MAC address
# under br0.1, lan-0 gives br0.1 its address through static-0, and the link
# status follows the cable (the wire to lanhost0). The wire is put back
# however the test ends, so that it can share its sandbox.
# usage: eth_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi

mac=$(sed -n 's/^MAC_ETH_0=//p' "$src/scripts/bootenv.default" | tr 'A-F' 'a-f')
in_bridge() { "$root/in" ip -o link show eth0 | grep -q "master br0.1 .*link/ether $mac "; }
within 60 in_bridge || fail "eth0 is not under br0.1 with $mac: $("$root/in" ip -o link show eth0)"
# lan-0 binds static-0 to br0.1 and relays its address: a LAN host reaches it.
lan_addr() { [ "$("$root/cli" query lan-0:ip_addr 2>/dev/null)" = "lan-0:ip_addr=192.168.1.1" ]; }
within 60 lan_addr || fail "lan-0:ip_addr: $("$root/cli" query lan-0:ip_addr 2>&1)"
# static-0 takes the address off and puts it back at the bridge's second
# announcement: wait for it rather than read it once.
has_addr() { "$root/in" ip -o addr show br0.1 | grep -q "inet 192.168.1.1/24 "; }
within 30 has_addr || fail "br0.1: $("$root/in" ip -o addr show br0.1)"
subs=$("$root/cli" query event-0:events_of bridge_vlan-0)
for s in lan-0 static-0; do
  grep -q "=$s\$" <<<"$subs" || fail "$s does not follow bridge_vlan-0: $subs"
done
linked() { [ "$("$root/cli" query eth-0:linkstatus 2>/dev/null)" = "eth-0:linkstatus=$1" ]; }
# The wire as it was, for the next test of a shared sandbox: lanhost0's
# cable in and without this test's address, the gateway seeing it linked.
wire_back() {
  "$root/in" lanhost0 ip addr del 192.168.1.10/24 dev eth0
  "$root/in" lanhost0 ip link set eth0 up
  within 15 linked Up || true
}
undo wire_back
"$root/in" lanhost0 ip addr add 192.168.1.10/24 dev eth0
reach() { "$root/in" lanhost0 /usr/bin/ping -c 1 -W 1 192.168.1.1 >/dev/null 2>&1; }
within 15 reach || fail "lanhost0 does not reach 192.168.1.1"
within 15 linked Up || fail "eth-0:linkstatus is not Up: $("$root/cli" query eth-0:linkstatus 2>&1)"
"$root/in" lanhost0 ip link set eth0 down
within 15 linked NoLink || fail "eth-0:linkstatus is not NoLink: $("$root/cli" query eth-0:linkstatus 2>&1)"
wire_back
undone wire_back
echo "PASS"
