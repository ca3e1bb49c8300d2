#!/usr/bin/env bash
# The sandbox of scripts/run.sh: wan-0's lease from the provider's dnsmasq
# becomes the gateway's default route through route-0, and an apply of the
# same default connection keeps it.
# usage: route_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi

want="default via 10.0.0.1 dev nas0"
default_route() { [ "$("$root/in" ip route show default | sed 's/ *$//')" = "$want" ]; }
within 120 default_route || fail "default route: '$("$root/in" ip route show default)'"
"$root/cli" command route-0:apply_default_gw >/dev/null || fail "apply_default_gw refused"
default_route || fail "after apply_default_gw: '$("$root/in" ip route show default)'"

if sandbox_own; then
  kill -INT -- "-$pid"
  said() { grep -q "^Sandbox stopped: .*$root is removed.$" "$log"; }
  within 30 said || fail "no line saying the sandbox stopped"
fi
echo "PASS"
