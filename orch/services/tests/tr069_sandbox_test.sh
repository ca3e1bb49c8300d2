#!/usr/bin/env bash
# The TR-069 module's factory reset in the sandbox of scripts/run.sh (with
# the event probe): a setting saved to flash outlives a plain reboot, and
# LAN addresses refused before it leave the LAN leasing after it; a
# configuration file from before (another device's, as far as the ACS
# settings go) restored over it and a reboot keep the device's ACS address
# and credentials; after "freset" and "reboot" and agent's exit, the gateway
# restarts from its flash with its factory configuration and the reset
# marker in /var/asd.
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
# The factory configuration as a backup file (of the stored one), kept
# outside the RAM a reboot clears.
"$root/cli" command cfgmgr-0:save >/dev/null || fail "save"
backup=$("$root/cli" command cfgmgr-0:backup_file 2>&1) || true
[ "$backup" = "cfgmgr-0:backup_file=0" ] || fail "backup_file: $backup"
cp "$root/var/tmp/config.bin" "$test_tmp/factory.bin"
# The ACS that manages the device (a port nothing answers on).
acs=(ACSURL=http://127.0.0.1:7549/acs ACSUSERNAME=cpe-user ACSPASSWORD=cpe-secret CONNECTIONREQUESTUSERNAME=cr-user
  CONNECTIONREQUESTPASSWORD=cr-secret)
for kv in "${acs[@]}"; do "$root/set_config" tr069-0 "${kv%%=*}" "${kv#*=}" >/dev/null || fail "set_config ${kv%%=*}"; done
acs_kept() {
  local kv v
  for kv in "${acs[@]}"; do
    v=$("$root/get_config" tr069-0 "${kv%%=*}" 2>/dev/null | tail -n 1)
    [ "$v" = "${kv#*=}" ] || { echo "${kv%%=*} is '$v'"; return 1; }
  done
}
"$root/set_config" tr069-0 PERIODICINFORMINTERVAL 300 || fail "set_config"
# A LAN address or mask the bridge could not take is refused with the
# reason and never stored: after the save and the reboot the LAN leases.
for kv in "ip 999.1.1.1|not an IPv4 address" "ip 192.168.1.300|not an IPv4 address" \
  "mask 255.0.255.0|not a netmask" "gateway 192.168.1|not an IPv4 address"; do
  out=$("$root/set_config" static-0 ${kv%%|*} 2>&1) && fail "set_config static-0 ${kv%%|*} taken"
  grep -qF "status 22 (refused by static-0: ${kv#*|}" <<<"$out" || fail "set_config static-0 ${kv%%|*}: $out"
done
"$root/cli" command cfgmgr-0:save >/dev/null || fail "save"
"$root/in" reboot
within 60 rebooted 1 || fail "no restart after the plain reboot"
[ "$(interval)" = 300 ] || fail "the saved interval is lost over a plain reboot: $(interval)"
# One udhcpc run with its own retries (a second apart) for 30 s (scaled).
tries=$(awk -v k="$scale" 'BEGIN { t = 30 * k; printf "%d", t < 30 ? 30 : t }')
lease=$("$root/in" lanhost0 busybox udhcpc -i eth0 -n -q -t "$tries" -T 1 -s /bin/true 2>&1) || true
grep -q 'obtained from 192.168.1.1' <<<"$lease" || fail "no LAN lease after the reboot: $lease"
[ "$("$root/cli" query cfgmgr-0:isdefault)" = "cfgmgr-0:isdefault=false" ] || fail "stored configuration not used"
why=$(acs_kept) || fail "the ACS settings are lost over a plain reboot: $why"

# The factory file restored (as a vendor configuration Download or the
# ConfigFile value does): its settings come back, the ACS settings stay the
# device's, or the device could no longer reach the ACS that manages it.
cp "$test_tmp/factory.bin" "$root/var/tmp/factory.bin"
restored=$("$root/cli" command cfgmgr-0:restore_extracted_config /var/tmp/factory.bin 2>&1) || true
[ "$restored" = "cfgmgr-0:restore_extracted_config=0" ] || fail "restore: $restored"
"$root/in" reboot
within 60 rebooted 2 || fail "no restart after the restore"
[ "$(interval)" = 86400 ] || fail "the restored file's interval is not used: $(interval)"
why=$(acs_kept) || fail "the restore took the device off its ACS: $why"

# Reset and reboot asked; agent starts as a gateway assignment makes it
# (the 30 s wait's expiry, timer 5 in native order, sent by the probe) and
# its exit acts on both.
"$root/cli" command tr069-0:freset >/dev/null || fail "freset"
"$root/cli" command tr069-0:reboot >/dev/null || fail "reboot"
"$root/cli" command probe-0:send "type=EVT_DEFAULT_GW_ASSIGNED from=route-0" >/dev/null
"$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null
within 60 rebooted 3 || fail "no restart after the reset"
[ "$(interval)" = 86400 ] || fail "interval after the reset: $(interval)"
[ "$("$root/cli" query cfgmgr-0:isdefault)" = "cfgmgr-0:isdefault=true" ] || fail "not the factory configuration"
[ "$(od -An -tx1 "$root/var/asd/fr.conf" | tr -d ' \n')" = 00000001 ] || fail "no reset marker after the restart"
[ "$(grep -c '^Reboot requested' "$log")" = 3 ] || fail "restarted more than three times"
echo PASS
