#!/usr/bin/env bash
# The radio's automatic channel in the sandbox: orch runs chanpick on the
# device root as it is made (its random source included) and the scan of the
# emulated air, and the radio gets the channel no neighbour is near. The
# neighbours are the sandbox's own again afterwards.
# usage: chanpick_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -n 30 "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi
# The root's device nodes: the machine's random source, a console of its own.
[ "$(readlink "$root/dev/urandom")" = /dev/urandom ] || fail "the root's dev/urandom: $(ls -l "$root/dev/")"
[ -f "$root/dev/console" ] && [ ! -L "$root/dev/console" ] || fail "the root's dev/console: $(ls -l "$root/dev/")"
q() { "$root/cli" query "$1" 2>/dev/null | sed -n "s/^$1=//p"; }
channel=$("$root/get_config" wireless_core-0 channel 2>&1 | tail -n 1) || true
[ "$channel" = 0 ] || fail "the radio's channel is not automatic: $channel"

bss=$root/var/wlradio/bss
saved=$test_tmp/bss
[ -e "$bss" ] && cp -p "$bss" "$saved"
restore() {
  if [ -e "$saved" ]; then cp -p "$saved" "$bss"; else rm -f "$bss"; fi
}
trap 'restore; sandbox_stop' EXIT

# Neighbours on 1, 3 and twice 6: channel 11 alone is out of their reach.
for n in "00:11:22:33:44:a1 1" "00:11:22:33:44:a3 3" "00:11:22:33:44:a6 6" "00:11:22:33:44:b6 6"; do
  set -- $n
  "$root/in" wlradioctl bss "$1" "$2" -60 "Near$2" >/dev/null || fail "wlradioctl bss $n"
done
rm -f "$root/tmp/chanpick.out"
"$root/cli" command wireless_core-0:apply >/dev/null || fail "wireless_core-0:apply"
# The graph of this apply's run, and the channel: the file may hold 11
# already from the start's own draw.
picked() { grep -qF '* chan ' "$root/tmp/chanpick.out" 2>/dev/null && grep -qx 'wl0_channel=11' "$root/var/wlan.conf"; }
within 60 picked || fail "no channel 11 in wlan.conf: $(grep channel "$root/var/wlan.conf" || true);" \
  "chanpick said: $(cat "$root/tmp/chanpick.out" 2>/dev/null || echo nothing)"
grep -qF '* chan  11 ( 0)' "$root/tmp/chanpick.out" || fail "chanpick's graph: $(cat "$root/tmp/chanpick.out")"
grep -qF ' chan   6 ( 2)' "$root/tmp/chanpick.out" || fail "the scan's count on 6: $(cat "$root/tmp/chanpick.out")"

# The sandbox's own neighbours again, and the radio up on them.
restore
"$root/cli" command wireless_core-0:apply >/dev/null || fail "the last apply"
core_up() { [ "$(q wireless_core-0:state)" = CORE_UP ]; }
within 120 core_up || fail "the radio is not up again: $(q wireless_core-0:state)"
echo "PASS"
