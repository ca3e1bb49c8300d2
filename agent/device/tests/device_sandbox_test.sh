#!/usr/bin/env bash
# The real agent on the shipped param.xml in the sandbox of scripts/run.sh
# (with the event probe and the scripted ACS): its Inform carries the OUI
# and wan-0's address, and the session ends with the empty post. The
# device functions behind it are checked on the shared sandbox
# (device_wan_sandbox_test.sh).
# usage: device_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

export RUN_AGENT=agent
sandbox_start -p -a || fail "the sandbox did not come up"

# wan-0 (DSL, DHCP over pvc-0 and rfc2684-0) gets its lease from the isp,
# and with it the default route that tr069-0 waits for.
# (rfc2684-0 names it once it has made it, which may be after the sandbox
# says it runs)
has_wanif() { wanif=$("$root/cli" query rfc2684-0:iface | sed 's/^[^=]*=//') && [ -n "$wanif" ]; }
within 30 has_wanif || fail "rfc2684-0 has no interface"
leased() {
  addr=$("$root/in" ip -4 -o addr show dev "$wanif" | awk '{ split($4, a, "/"); print a[1]; exit }')
  [ -n "$addr" ] && "$root/in" ip -4 route show default | grep -q .
}
within 90 leased || fail "no address or default route on $wanif: $("$root/in" ip -4 addr; "$root/in" ip -4 route)"

# The agent starts as the gateway assignment makes it (timer 5, sent by the
# probe).
"$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null

# The real agent's Inform: the OUI, wan-0's address under the connection
# path the "wandev" role names, and the session's empty answer 204.
informed() { grep -q "	Inform	" "$root/var/acs/summary.log" 2>/dev/null; }
within 60 informed || fail "no Inform: $(cat "$root/var/log/"*agent* 2>/dev/null | tail -20)"
inform_n=$(awk -F'\t' '$5 == "Inform" { print $1; exit }' "$root/var/acs/summary.log")
body=$(cat "$root/var/acs/req-$inform_n.xml")
grep -q '<OUI>02C0DE</OUI>' <<<"$body" || fail "no OUI in the Inform: $body"
grep -q "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress</Name>" <<<"$body" ||
  fail "no ExternalIPAddress path in the Inform: $body"
grep -q "<Value[^>]*>$addr</Value>" <<<"$body" || fail "no $addr in the Inform: $body"
# The request after the Inform on its connection: the empty post the script
# answers with 204.
ended() { awk -F'\t' -v n="$inform_n" '$1 == n { c = $10 } $1 == n + 1 && $5 == "-" && $6 == 0 && $10 == c' "$root/var/acs/summary.log" | grep -q .; }
within 30 ended || fail "the session did not end with the empty post: $(cat "$root/var/acs/summary.log")"
! grep -q '"error"' "$root/var/acs/requests.log" || fail "the ACS saw an error: $(cat "$root/var/acs/requests.log")"

echo PASS
