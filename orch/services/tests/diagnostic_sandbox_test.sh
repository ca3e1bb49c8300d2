#!/usr/bin/env bash
# The ping diagnostic in the sandbox of scripts/run.sh: once the factory
# WAN connection is up, a ping of the provider's 10.0.0.1 asked through
# cli leaves a result file whose first word (big-endian) is 1, with the
# replies counted.
# usage: diagnostic_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

sandbox_start || fail "the sandbox did not come up"
connected() { [ "$("$root/cli" query wan-0:ConnectionStatus 2>/dev/null)" = "wan-0:ConnectionStatus=Connected" ]; }
within 120 connected || fail "wan-0 is not connected"
"$root/set_config" diagnostic-0 host 10.0.0.1 || fail "set_config host"
"$root/set_config" diagnostic-0 count 2 || fail "set_config count"
result=$root/var/asd/ipping_diagnostic.conf
rm -f "$result"
"$root/cli" command diagnostic-0:ping >/dev/null || fail "ping command"
written() { [ "$(stat -c %s "$result" 2>/dev/null)" = 352 ]; }
within 60 written || fail "no result file"
words=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(); print(len(d), *struct.unpack(">6i", d[:24]))' "$result")
[[ $words == "352 1 2 0 "* ]] || fail "result: $words"
echo PASS
