#!/usr/bin/env bash
# Every program that mkroot links into a device root (its PROGRAMS table) and
# every program the device runs by name from the build's bin folder (ping)
# is one that the sandbox target builds, so that scripts/run.sh, which
# builds that target alone, never leaves a device path dangling or lets the
# device run the machine's own program of that name.
# usage: sandbox_target_test.sh MKROOT PROGRAM-LIST
set -euo pipefail
mkroot=$1 list=$2
[ -s "$list" ] || { echo "FAIL: no list of the sandbox target's programs at $list"; exit 1; }
table=$(sed -n "/^PROGRAMS='\$/,/^'\$/p" "$mkroot" | sed '1d;$d')
[ -n "$table" ] || { echo "FAIL: no PROGRAMS table in $mkroot"; exit 1; }
missing=()
while read -r path prog; do
  [ -n "$path" ] || continue
  grep -qx -- "$prog" "$list" || missing+=("$prog ($path)")
done <<<"$table"
for prog in ping orch agent pc cli get_config set_config; do
  grep -qx -- "$prog" "$list" || missing+=("$prog")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: the sandbox target does not build: ${missing[*]}"
  exit 1
fi
echo "PASS: the sandbox target builds all $(grep -c . <<<"$table") programs mkroot links, and ping"
