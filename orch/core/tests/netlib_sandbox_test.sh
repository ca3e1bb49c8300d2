#!/usr/bin/env bash
# The sandbox of scripts/run.sh: it comes up, orch answers from inside it,
# and afterwards no process, namespace, mount or folder of it is left.
# usage: netlib_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }

out=$(RUN_ONCE=1 GW_BIN=$bin bash "$src/scripts/run.sh" 2>&1) || { echo "$out"; echo "run.sh failed"; exit 1; }
echo "$out"
fail() { echo "FAIL: $*"; exit 1; }

# The managers in their registration order, devmgr first.
list=$(echo "$out" | sed -n 's/^devmgr-0:orch\([0-9]*\)=\(.*\)$/\1 \2/p')
[ -n "$list" ] || fail "no orch_list answer"
[ "$(echo "$list" | head -1)" = "1 devmgr" ] || fail "devmgr is not first"
echo "$list" | awk '$1 != NR { exit 1 }' || fail "answer keys not numbered 1..n"

root=$(echo "$out" | sed -n 's/^Gateway running: device root \([^,]*\),.*/\1/p')
read -r _ ns1 ns2 < <(echo "$out" | grep '^Namespaces: ')
[ -n "$root" ] && [ -n "$ns1" ] && [ -n "$ns2" ] || fail "no root or namespace printed"
[ "$ns1" != "$ns2" ] || fail "one namespace for both sides"
[ "$ns1" != "$(readlink /proc/self/ns/net)" ] || fail "the gateway runs in the host's namespace"

[ ! -e "$root" ] || fail "device root $root left behind"
left=$(find /proc/[0-9]*/ns/net -maxdepth 0 -printf '%l\n' 2>/dev/null | grep -cxF -e "$ns1" -e "$ns2" || true)
[ "$left" = 0 ] || fail "$left processes still in a sandbox namespace"
# Listed before grep starts, so grep's own command line is not among them.
procs=(/proc/[0-9]*/cmdline)
! grep -lsF -- "$root" "${procs[@]}" || fail "a process still runs from $root"
! grep -qF -- "$root" /proc/self/mountinfo || fail "a mount under $root is left"
echo PASS
