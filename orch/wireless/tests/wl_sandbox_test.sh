#!/usr/bin/env bash
# The sandbox of scripts/run.sh brings the Wi-Fi up on the emulated radio:
# wl0 UP, one stand-in hostapd for wl0, Debian's hostapd_cli answering on
# the root's control folder; Ctrl-C leaves nothing of it behind.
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

kill -INT -- "-$pid"
gone() {
  [ ! -e "$root" ] && ! grep -qF -- "$root" /proc/self/mountinfo &&
    ! grep -lsF -- "$root" /proc/[0-9]*/cmdline >/dev/null
}
said() { grep -q "^Sandbox stopped: .*$root is removed.$" "$log"; }
within 30 said || fail "no line saying the sandbox stopped"
within 30 gone || fail "something of $root is left"
echo "PASS"
