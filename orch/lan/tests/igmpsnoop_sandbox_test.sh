#!/usr/bin/env bash
# The sandbox of scripts/run.sh: the snooping instance stopped and started
# again tells the brsnoop module every member of br0.1 at once (the ports
# and wl0 with multicast-to-unicast), as does its apply, without waiting
# for a member to join again. The instance runs again however the test
# ends, so that it can share its sandbox.
# usage: igmpsnoop_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi

info() { cat "$root/proc/igmp_snoop_info" 2>/dev/null; }
# Every port of br0.1 and wl0 with its flag, as the module lists them.
all_there() {
  local dump
  dump=$(info)
  for i in eth0 eth1 eth2 eth3; do grep -q "^$i: " <<<"$dump" || return 1; done
  grep -q '^wl0: mcast2ucast ' <<<"$dump"
}
c() { "$root/cli" command "$1" "${2:-}" >/dev/null || fail "$1 $2"; }
within 90 all_there || fail "the module does not list br0.1's members after boot: $(info)"

undo '"$root/cli" command devmgr-0:start_inst igmpsnoop_bridge-0'
c devmgr-0:stop_inst igmpsnoop_bridge-0
c devmgr-0:start_inst igmpsnoop_bridge-0
undone '"$root/cli" command devmgr-0:start_inst igmpsnoop_bridge-0'
within 15 all_there || fail "after stop_inst and start_inst: $(info)"
c igmpsnoop_bridge-0:apply
within 15 all_there || fail "after apply: $(info)"
echo "PASS"
