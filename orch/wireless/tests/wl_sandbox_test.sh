#!/usr/bin/env bash
# The sandbox of scripts/run.sh brings the Wi-Fi up on the emulated radio:
# wl0 UP, one stand-in hostapd for wl0, Debian's hostapd_cli answering on
# the root's control folder, a WDS link made with cli; Ctrl-C leaves
# nothing of it behind.
# usage: wl_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi

wl0_up() { "$root/in" ip -o link show wl0 2>/dev/null | grep -q ',UP'; }
within 60 wl0_up || fail "wl0 is not up"
hostapds() { "$root/in" ps -eo args | grep -c '^/sbin/hostapd ' || true; }
one_hostapd() { [ "$(hostapds)" = 1 ] && "$root/in" ps -eo args | grep -q '^/sbin/hostapd /var/hostapd.conf.wl0$'; }
within 60 one_hostapd || fail "not one hostapd for wl0: $("$root/in" ps -eo args | grep hostapd || true)"
status() { "$root/in" /usr/sbin/hostapd_cli -p "$root/var/run/hostapd" -i wl0 status 2>/dev/null | grep -q '^state=ENABLED$'; }
within 30 status || fail "hostapd_cli gets no status"

# A WDS link made with cli, given a peer and applied: wds0.1 on the radio,
# and in br0.1 once bridge_vlan-0's members name the link.
c() { "$root/cli" "$@" >/dev/null; }
made=$("$root/cli" command devmgr-0:create_inst wireless_wds) || fail "create_inst wireless_wds: $made"
[ "$made" = "devmgr-0:create_inst.wireless_wds=wireless_wds-0" ] || fail "create_inst wireless_wds: $made"
c set wireless_wds-0:mac 00:11:22:33:44:01 && c set wireless_wds-0:enabled 1 &&
  c command cfgmgr-0:commit wireless_wds-0 && c command cfgmgr-0:end_transaction wireless_wds-0 &&
  c command devmgr-0:start_inst wireless_wds-0 && c command wireless_wds-0:apply || fail "the WDS link's requests"
wds_made() { "$root/in" ip -o link show wds0.1 >/dev/null 2>&1; }
within 60 wds_made || fail "no wds0.1: $("$root/in" ls /sys/class/net | tr '\n' ' ')"
# (Right after a start another client may hold the request lock a moment.)
add_wds() {
  c command cfgmgr-0:begin_transaction bridge_vlan-0 && c set bridge_vlan-0:addIface wireless_wds-0 &&
    c command cfgmgr-0:commit bridge_vlan-0 && c command cfgmgr-0:end_transaction bridge_vlan-0 &&
    c command bridge_vlan-0:apply && return 0
  "$root/cli" command cfgmgr-0:end_transaction bridge_vlan-0 >/dev/null 2>&1
  return 1
}
within 30 add_wds || fail "bridge_vlan-0's requests"
in_bridge() { "$root/in" ip -o link show wds0.1 2>/dev/null | grep -q 'master br0.1'; }
within 60 in_bridge || fail "wds0.1 is not in br0.1: $("$root/in" ip -o link show wds0.1)"

# A shared sandbox's stop is checked where it ends.
if sandbox_own; then
  kill -INT -- "-$pid"
  said() { grep -q "^Sandbox stopped: .*$root is removed.$" "$log"; }
  # run.sh gives each of four processes 5 s before SIGKILL, then ends the
  # box and removes the root: 30 s was too short on a busy machine.
  within 60 said || fail "no line saying the sandbox stopped"
  within 30 sandbox_gone "$root" || fail "something of $root is left"
fi
echo "PASS"
