#!/usr/bin/env bash
# The sandbox of scripts/run.sh: eth0 comes up with the board's MAC address
# under br0.1, and the link status follows the cable (the wire to lanhost0).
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
linked() { [ "$("$root/cli" query eth-0:linkstatus 2>/dev/null)" = "eth-0:linkstatus=$1" ]; }
within 15 linked Up || fail "eth-0:linkstatus is not Up: $("$root/cli" query eth-0:linkstatus 2>&1)"
"$root/in" lanhost0 ip link set eth0 down
within 15 linked NoLink || fail "eth-0:linkstatus is not NoLink: $("$root/cli" query eth-0:linkstatus 2>&1)"
echo "PASS"
