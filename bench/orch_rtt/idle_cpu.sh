#!/usr/bin/env bash
# CPU time orch uses while idle: starts it in a temporary device root inside
# a namespace box of its own (scripts/nsbox.sh), waits (60 s unless given),
# and prints user+system seconds from /proc.
# Usage: idle_cpu.sh [path/to/orch] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
orch=${1:-$here/../../build/bin/orch}
# Absolute, since mkroot works inside the new root.
orch=$(cd "$(dirname "$orch")" && pwd)/$(basename "$orch")
secs=${2:-60}
NSBOX_BIN=$(dirname "$orch")
. "$here/../../scripts/nsbox.sh"
root=$(mktemp -d /tmp/orchidleXXXXXX)
pid=
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || :; wait "$pid" 2>/dev/null || :; fi; nsbox_stop' EXIT
nsbox_start -r "$root" -R
export PATH=$NSBOX_BIN:$PATH GW_ROOT=$root
nsbox_in env GW_BIN="$NSBOX_BIN" "$here/../../scripts/mkroot" "$root" > /dev/null
[ -e "$root/etc/defaults.xml" ] || printf '<?xml version="1.0"?>\n<defaults>\n</defaults>\n' > "$root/etc/defaults.xml"
[ -e "$root/etc/config.xml" ] || printf '<?xml version="1.0"?>\n<config>\n</config>\n' > "$root/etc/config.xml"
nsbox_in "$orch" > "$root/tmp/orch.out" 2>&1 &
pid=$!
sleep 2
# The orch process itself: the child of the nsbox that started it.
opid=$(awk '{ print $1 }' "/proc/$pid/task/$pid/children")
read_ticks() { awk '{ print $14 + $15 }' "/proc/$opid/stat"; }
start=$(read_ticks)
sleep "$secs"
end=$(read_ticks)
hz=$(getconf CLK_TCK)
awk -v t=$((end - start)) -v hz="$hz" -v s="$secs" \
  'BEGIN { printf "orch idle CPU: %.2f s over %d s (%.3f%%)\n", t / hz, s, 100 * t / hz / s }'
