#!/bin/sh
# CPU time orch uses while idle: starts it in a temporary device root, waits
# (60 s unless given), and prints user+system seconds from /proc.
# Usage: idle_cpu.sh [path/to/orch] [seconds]
set -eu
orch=${1:-$(dirname "$0")/../../build/bin/orch}
# Absolute, since mkroot works inside the new root.
orch=$(cd "$(dirname "$orch")" && pwd)/$(basename "$orch")
secs=${2:-60}
root=$(mktemp -d /tmp/orchidleXXXXXX)
pid=
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || :; wait "$pid" 2>/dev/null || :; fi; rm -rf "$root"' EXIT
GW_BIN=$(dirname "$orch") "$(dirname "$0")/../../scripts/mkroot" "$root" > /dev/null
[ -e "$root/etc/defaults.xml" ] || printf '<?xml version="1.0"?>\n<defaults>\n</defaults>\n' > "$root/etc/defaults.xml"
[ -e "$root/etc/config.xml" ] || printf '<?xml version="1.0"?>\n<config>\n</config>\n' > "$root/etc/config.xml"
GW_ROOT=$root "$orch" > "$root/tmp/orch.out" 2>&1 &
pid=$!
sleep 2
read_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
start=$(read_ticks)
sleep "$secs"
end=$(read_ticks)
hz=$(getconf CLK_TCK)
awk -v t=$((end - start)) -v hz="$hz" -v s="$secs" \
  'BEGIN { printf "orch idle CPU: %.2f s over %d s (%.3f%%)\n", t / hz, s, 100 * t / hz / s }'
