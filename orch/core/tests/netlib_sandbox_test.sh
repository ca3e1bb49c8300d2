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
# Every manager that exists holds its fixed place in this order.
order="devmgr cfgmgr tmrmgr logger msgmgr event sysmgr conn dsl pvc rfc2684 security eth lan static
  bridge_vlan port_vlan webui wireless_ap wireless_wds wireless_core wan pppox qos ddns upnp tr069
  dhcprelay route resolver sntp dhcpc wan2vlan dnsmasq_dhcps dhcps igmpproxy warranty http_upgrade
  diagnostic igmpsnoop_bridge vpn captive_portal tr143 core product"
names=$(echo "$list" | cut -d' ' -f2)
echo "$names" | awk -v order="$order" 'BEGIN { n = split(order, o, /[ \n]+/); i = 1 }
  { while (i <= n && o[i] != $0) i++; if (i > n) { print "out of order or unknown: " $0; exit 1 }; i++ }' ||
  fail "managers not in the registration order"
for m in devmgr cfgmgr tmrmgr msgmgr event core; do
  echo "$names" | grep -qx "$m" || fail "core manager $m missing"
done

# Nothing of the sandbox whose output is $1 is left: no folder, no process in
# its namespaces or running from its root, no mount.
check_gone() {
  local out=$1 root ns1 ns2 left procs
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
}
check_gone "$out"

# Ctrl-C: SIGINT to the whole process group of a running sandbox, as the
# terminal sends it, stops it just as cleanly.
log=$(mktemp)
# A background job would start with SIGINT ignored, which bash cannot trap.
GW_BIN=$bin setsid env --default-signal=INT bash "$src/scripts/run.sh" >"$log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  grep -q '^Ctrl-C stops it' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^Ctrl-C stops it' "$log"; then
  kill -INT -- "-$pid" 2>/dev/null || true
  wait "$pid" || true
  cat "$log"
  rm -f "$log"
  fail "the sandbox did not come up"
fi
kill -INT -- "-$pid"
for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" || true
  rm -f "$log"
  fail "run.sh still running 20 s after Ctrl-C"
fi
rc=0
wait "$pid" || rc=$?
out=$(cat "$log")
rm -f "$log"
echo "$out"
[ "$rc" = 130 ] || fail "run.sh ended with $rc after Ctrl-C"
check_gone "$out"
echo PASS
