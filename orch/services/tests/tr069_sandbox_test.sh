#!/usr/bin/env bash
# The TR-069 module's factory reset in the sandbox of scripts/run.sh (with
# the event probe): a setting saved to flash outlives a plain reboot; after
# "freset" and "reboot" and agent's exit, the gateway restarts from its
# flash with its factory configuration and the reset marker in /var/asd.
# usage: tr069_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

sandbox_start -p || fail "the sandbox did not come up"
interval() { "$root/get_config" tr069-0 PERIODICINFORMINTERVAL 2>/dev/null | tail -n 1; }
# The n-th restart from flash has happened and orch answers again.
rebooted() {
  [ "$(grep -c '^Reboot requested: reboot 0x01234567' "$log")" -ge "$1" ] && [ -d "$root/earlier-boots/boot$1" ] &&
    "$root/cli" query cfgmgr-0:isdefault >/dev/null 2>&1
}

[ "$(interval)" = 86400 ] || fail "factory interval: $(interval)"
"$root/set_config" tr069-0 PERIODICINFORMINTERVAL 300 || fail "set_config"
"$root/cli" command cfgmgr-0:save >/dev/null || fail "save"
"$root/in" reboot
within 60 rebooted 1 || fail "no restart after the plain reboot"
[ "$(interval)" = 300 ] || fail "the saved interval is lost over a plain reboot: $(interval)"
[ "$("$root/cli" query cfgmgr-0:isdefault)" = "cfgmgr-0:isdefault=false" ] || fail "stored configuration not used"

# Reset and reboot asked; agent starts as a gateway assignment makes it
# (the 30 s wait's expiry, timer 5 in native order, sent by the probe) and
# its exit acts on both.
"$root/cli" command tr069-0:freset >/dev/null || fail "freset"
"$root/cli" command tr069-0:reboot >/dev/null || fail "reboot"
"$root/cli" command probe-0:send "type=EVT_DEFAULT_GW_ASSIGNED from=route-0" >/dev/null
"$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null
within 60 rebooted 2 || fail "no restart after the reset"
[ "$(interval)" = 86400 ] || fail "interval after the reset: $(interval)"
[ "$("$root/cli" query cfgmgr-0:isdefault)" = "cfgmgr-0:isdefault=true" ] || fail "not the factory configuration"
[ "$(od -An -tx1 "$root/var/asd/fr.conf" | tr -d ' \n')" = 00000001 ] || fail "no reset marker after the restart"
[ "$(grep -c '^Reboot requested' "$log")" = 2 ] || fail "restarted more than twice"
echo PASS
