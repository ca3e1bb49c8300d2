#!/usr/bin/env bash
# The ping diagnostic in the sandbox of scripts/run.sh: once the factory
# WAN connection is up, a ping of the provider's 10.0.0.1 asked through
# cli leaves a result file whose first word (big-endian) is 1, with the
# replies counted. On a shared sandbox it puts back the settings and the
# result file it found.
# usage: diagnostic_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

sandbox_start || fail "the sandbox did not come up"
connected() { [ "$("$root/cli" query wan-0:ConnectionStatus 2>/dev/null)" = "wan-0:ConnectionStatus=Connected" ]; }
within 120 connected || fail "wan-0 is not connected"
# One stored setting: Get answers them all, inside a transaction.
setting() {
  local out
  "$root/cli" command cfgmgr-0:begin_transaction diagnostic-0 >/dev/null || return 1
  out=$("$root/cli" get diagnostic-0:settings) || out=
  "$root/cli" command cfgmgr-0:end_transaction diagnostic-0 >/dev/null || return 1
  grep -q "^diagnostic-0:settings\.$1=" <<<"$out" || return 1
  sed -n "s/^diagnostic-0:settings\.$1=//p" <<<"$out"
}
old_host=$(setting host) || fail "get host"
old_count=$(setting count) || fail "get count"
result=$root/var/asd/ipping_diagnostic.conf
saved=$(mktemp)
had_result=0
if [ -e "$result" ]; then had_result=1; cp -p "$result" "$saved"; fi
# What this test changed, as it was: the next test of a shared sandbox
# finds the factory settings.
restore() {
  "$root/set_config" diagnostic-0 host "$old_host" >/dev/null || echo "restore: set_config host failed"
  "$root/set_config" diagnostic-0 count "$old_count" >/dev/null || echo "restore: set_config count failed"
  if [ "$had_result" = 1 ]; then cp -p "$saved" "$result"; else rm -f "$result"; fi
  rm -f "$saved"
}
if ! sandbox_own; then trap 'restore; sandbox_stop' EXIT; fi

"$root/set_config" diagnostic-0 host 10.0.0.1 || fail "set_config host"
"$root/set_config" diagnostic-0 count 2 || fail "set_config count"
rm -f "$result"
"$root/cli" command diagnostic-0:ping >/dev/null || fail "ping command"
written() { [ "$(stat -c %s "$result" 2>/dev/null)" = 352 ]; }
within 60 written || fail "no result file"
words=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(); print(len(d), *struct.unpack(">6i", d[:24]))' "$result")
[[ $words == "352 1 2 0 "* ]] || fail "result: $words"
if ! sandbox_own; then
  restore
  trap sandbox_stop EXIT
  [ "$(setting host)" = "$old_host" ] && [ "$(setting count)" = "$old_count" ] ||
    fail "settings not put back: host '$(setting host)' count '$(setting count)'"
fi
echo PASS
