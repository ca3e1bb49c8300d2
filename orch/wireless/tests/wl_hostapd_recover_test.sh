#!/usr/bin/env bash
# hostapd's restarts in the sandbox, with its processes killed: each access
# point has restarts of its own, so five crashes of the guest's hostapd
# (wl0.1) leave wl0's restarted; a crash loop of one access point, or a
# restart that fails, takes it down (its state and its bridge say so) while
# the others stay up, and an apply raises it again.
# usage: wl_hostapd_recover_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi

q() { "$root/cli" query "$1" 2>/dev/null | sed -n "s/^$1=//p"; }
c() { "$root/cli" "$@" >/dev/null; }
sc() { "$root/set_config" "$@" >/dev/null || fail "set_config $*"; }
# The pid of the access point's hostapd, empty when none runs.
pid_of() { "$root/in" ps -eo pid=,args= | awk -v c="/var/hostapd.conf.$1" '$2 == "/sbin/hostapd" && $3 == c { print $1 }'; }
runs() { [ -n "$(pid_of "$1")" ]; }
up_in_bridge() { "$root/in" ip -o link show "$1" 2>/dev/null | grep ',UP' | grep -q 'master br0.1'; }
state() {
  echo "core $(q wireless_core-0:state); aps $(q wireless_ap-0:state) $(q wireless_ap-1:state);" \
    "hostapds wl0 '$(pid_of wl0)' wl0.1 '$(pid_of wl0.1)'; $("$root/in" ip -o link show wl0.1 2>&1)"
}
# Kills the access point's hostapd and waits for the one started after it.
crash() {
  local old
  old=$(pid_of "$1")
  [ -n "$old" ] || fail "no hostapd for $1 to kill: $(state)"
  killed_at=$(date +%s)
  "$root/in" kill -9 "$old"
  restarted() { local now; now=$(pid_of "$1"); [ -n "$now" ] && [ "$now" != "$old" ]; }
  within 30 restarted "$1" || fail "the hostapd of $1 was not restarted after crash $2: $(state)"
}
both_up() {
  [ "$(q wireless_ap-0:state)" = WL_IF_UP ] && [ "$(q wireless_ap-1:state)" = WL_IF_UP ] && runs wl0 && runs wl0.1
}
restore() {
  sc wireless_ap-1 enabled 0 && c command wireless_core-0:apply || fail "the last apply"
  only_wl0() { [ "$(q wireless_ap-0:state)" = WL_IF_UP ] && [ "$(q wireless_ap-1:state)" = WL_IF_DOWN ] && runs wl0 && ! runs wl0.1; }
  within 120 only_wl0 || fail "not back to wl0 alone: $(state)"
  restored=1
}

# A failed run leaves the shared sandbox with wl0 alone all the same.
restored=0
leave() {
  [ "$restored" = 1 ] && return 0
  rmdir "$root/var/hostapd.conf.wl0.1" 2>/dev/null || true
  "$root/set_config" wireless_ap-1 enabled 0 >/dev/null 2>&1 || true
  "$root/cli" command wireless_core-0:apply >/dev/null 2>&1 || true
}
trap 'leave; sandbox_stop' EXIT

within 90 runs wl0 || fail "no hostapd for wl0: $(state)"
sc wireless_ap-1 enabled 1 && sc wireless_ap-1 sec_mode wpa2 && sc wireless_ap-1 wpa_auth_type 0 &&
  sc wireless_ap-1 wpa_password guest-pass-1234
c command wireless_ap-1:apply || fail "wireless_ap-1:apply"
within 120 both_up || fail "the guest access point did not come up: $(state)"

# Five crashes of the guest's hostapd, then one of wl0's: both restarted.
kills=()
for n in 1 2 3 4 5; do
  crash wl0.1 "$n"
  kills+=("$killed_at")
done
crash wl0 1
[ "$(q wireless_ap-0:state)" = WL_IF_UP ] || fail "wl0 does not read up: $(state)"

# The guest's sixth crash in a row reaches its limit: wl0.1 reads down and
# leaves its bridge, no hostapd is started for it; wl0 stays up with its own.
# The window is 120 s of real time: on a slow run it may pass between
# crashes, and a crash is then restarted, rightly so only when the fifth
# restart before it lies a window back; the loop goes on until the limit.
guest_down() { [ "$(q wireless_ap-1:state)" = WL_IF_DOWN ] && ! up_in_bridge wl0.1; }
restarted_or_down() { guest_down || { local now; now=$(pid_of wl0.1); [ -n "$now" ] && [ "$now" != "$1" ]; }; }
n=5
while :; do
  n=$((n + 1))
  [ "$n" -le 20 ] || fail "twenty crashes of the guest did not take it down: $(state)"
  old=$(pid_of wl0.1)
  [ -n "$old" ] || fail "no hostapd for wl0.1 to kill: $(state)"
  kills+=("$(date +%s)")
  "$root/in" kill -9 "$old"
  within 30 restarted_or_down "$old" || fail "crash $n of the guest: neither restarted nor down: $(state)"
  guest_down && break
  span=$(($(date +%s) - kills[n - 6]))
  [ "$span" -ge $((120 - 1)) ] || fail "crash $n of the guest restarted with five restarts in its last $span s: $(state)"
  echo "crash $n of the guest restarted: its fifth restart before was $span s back"
done
! runs wl0.1 || fail "a hostapd for wl0.1 after the limit: $(state)"
[ "$(q wireless_ap-0:state)" = WL_IF_UP ] && [ "$(q wireless_core-0:state)" = CORE_UP ] && runs wl0 &&
  up_in_bridge wl0 || fail "wl0 is not up beside the guest: $(state)"

logged() { "$root/cli" query logger-0:getlog 200 2>/dev/null | grep -qF "$1"; }
within 30 logged "wireless_ap-1: hostapd of wl0.1 ended too often; the access point is taken down" ||
  fail "the guest's limit is not in the log"
# Going down raises nothing again: the radio falls quiet.
radio_quiet

# An apply raises the guest again, with all its restarts.
c command wireless_ap-1:apply || fail "wireless_ap-1:apply after the limit"
within 120 both_up || fail "the guest did not come up again after its apply: $(state)"
crash wl0.1 "after the apply"

# A restart that cannot be made (hostapd's file cannot be written) leaves
# the guest without its authenticator just the same: it reads down at once.
conf=$root/var/hostapd.conf.wl0.1
# The last restart may write the file again between the rm and the mkdir.
block_conf() { rm -f "$conf" 2>/dev/null; mkdir "$conf" 2>/dev/null; }
within 10 block_conf || fail "hostapd's file could not be blocked"
"$root/in" kill -9 "$(pid_of wl0.1)"
within 30 guest_down || fail "the guest does not read down when its restart fails: $(state)"
rmdir "$conf"
! runs wl0.1 && runs wl0 && [ "$(q wireless_ap-0:state)" = WL_IF_UP ] || fail "wl0 is not up beside the guest: $(state)"
within 30 logged "wireless_ap-1: hostapd of wl0.1 cannot be started again; the access point is taken down" ||
  fail "the failed restart is not in the log"

restore
echo "PASS"
