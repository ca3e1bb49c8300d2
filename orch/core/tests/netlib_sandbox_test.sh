#!/usr/bin/env bash
# The sandbox of scripts/run.sh, three at once: each comes up with orch
# answering from inside its namespace box, and afterwards no process,
# namespace, mount or folder of it is left, whichever way it ended:
#   A  a host's DHCP client and the gateway write /etc of their own, never
#      the machine's; a host runs the machine's programs; a reboot asked
#      inside restarts it from flash, linkstatusd with it; then orch is
#      killed inside, so run.sh stops on its own and keeps the device root's
#      logs
#   B  Ctrl-C (SIGINT to its process group, as a terminal sends it)
#   C  SIGKILL of run.sh alone
#   D  an orch that ends at once: run.sh says in one line that it did not
#      come up and the wait it allowed (scaled by GW_TEST_TIME_SCALE)
# usage: netlib_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; exit 1; }

logs=() pids=()
for run in A B C; do
  log=$test_tmp/run$run.out
  logs+=("$log")
  # A background job would start with SIGINT ignored, which bash cannot trap.
  GW_BIN=$bin setsid env --default-signal=INT bash "$src/scripts/run.sh" >"$log" 2>&1 &
  pids+=($!)
done
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  rm -rf -- "$test_tmp"
}
trap cleanup EXIT
for i in 0 1 2; do
  sandbox_up "${logs[$i]}" "${pids[$i]}" || { cat "${logs[$i]}"; fail "sandbox $i did not come up"; }
done

# Nothing of the sandbox whose output is $1 is left: no folder, no process
# in its namespaces or running from its root, no mount.
gone() {
  local out=$1 root ns left
  root=$(sandbox_root "$out")
  [ ! -e "$root" ] || return 1
  ns=$(sed -n 's/^Namespaces: //p' "$out" | tr ' ' '\n' | sed '/^$/d')
  ! find /proc/[0-9]*/ns/net -maxdepth 0 -printf '%l\n' 2>/dev/null | grep -qxF "$ns" || return 1
  ! grep -qF -- "$root" /proc/self/mountinfo || return 1
  left=(/proc/[0-9]*/cmdline)
  ! grep -lsF -- "$root" "${left[@]}" >/dev/null
}
check_gone() {
  local out=$1 root nss
  root=$(sandbox_root "$out")
  nss=$(sed -n 's/^Namespaces: //p' "$out")
  [ -n "$root" ] && [ "$(echo "$nss" | wc -w)" = 6 ] || fail "no root or namespaces printed"
  [ "$(echo "$nss" | tr ' ' '\n' | sed '/^$/d' | sort -u | wc -l)" = 6 ] || fail "two places share a namespace"
  case " $nss " in *" $(readlink /proc/self/ns/net) "*) fail "a namespace is the host's" ;; esac
  within 20 gone "$out" || fail "something of $root is left"
  grep -q "^Sandbox stopped: .*$root is removed.$" "$out" || fail "no line saying the sandbox stopped"
}

# A: the request tools' wrappers, the box's own interfaces, a reboot.
logA=${logs[0]} rootA=$(sandbox_root "${logs[0]}")
list=$("$rootA/cli" query devmgr-0:orch_list | sed -n 's/^devmgr-0:orch\([0-9]*\)=\(.*\)$/\1 \2/p')
[ "$(echo "$list" | head -1)" = "1 devmgr" ] || fail "devmgr is not first: $list"
echo "$list" | awk '$1 != NR { exit 1 }' || fail "answer keys not numbered 1..n"
# Every manager that exists holds its fixed place in this order.
order="devmgr cfgmgr tmrmgr logger msgmgr event sysmgr conn dsl pvc rfc2684 security eth lan static
  bridge_vlan port_vlan webui wireless_ap wireless_wds wireless_core wan pppox qos ddns upnp tr069
  dhcprelay route resolver sntp dhcpc wan2vlan dnsmasq_dhcps dhcps igmpproxy warranty http_upgrade
  diagnostic igmpsnoop_bridge vpn captive_portal tr143 core product"
echo "$list" | cut -d' ' -f2 | awk -v order="$order" 'BEGIN { n = split(order, o, /[ \n]+/); i = 1 }
  { while (i <= n && o[i] != $0) i++; if (i > n) { print "out of order or unknown: " $0; exit 1 }; i++ }' ||
  fail "managers not in the registration order"
[ "$("$rootA/get_config" logger-0 count)" = "$(printf 'logger-0:count\n100')" ] || fail "get_config wrapper"
# The sandbox's DSL line starts in showtime: the ATM chain makes nas0.
ifaces_are() { [ "$("$rootA/in" ls /sys/class/net | tr '\n' ' ')" = "$1" ]; }
# The emulated radio's: wl0 (its air side wlair0) and the virtual BSS.
within 60 ifaces_are "air-wl0.1 air-wl0.2 air-wl0.3 br0.1 eth0 eth0.80 eth1 eth2 eth3 eth4 imq0 imq1 imq2 lo nas0 wl0 wl0.1 wl0.2 wl0.3 wlair0 " ||
  fail "the gateway's interfaces: $("$rootA/in" ls /sys/class/net | tr '\n' ' ')"
[ "$("$rootA/in" lanhost2 ls /sys/class/net | tr '\n' ' ')" = "eth0 lo " ] || fail "lanhost2's interfaces"
# The provider's dnsmasq leases the factory WAN connection its address.
connected() { [ "$("$rootA/cli" query wan-0:ConnectionStatus)" = "wan-0:ConnectionStatus=Connected" ]; }
within 120 connected || fail "wan-0 is $("$rootA/cli" query wan-0:ConnectionStatus)"
[ "$("$rootA/in" isp hostname)" = isp ] || fail "the provider's host name"
[ ! -e /sys/class/net/imq0 ] || fail "imq0 on the host"
# Every box writes an /etc of its own: a host's DHCP client with its default
# script (resolv.conf) and the gateway's edit of its hosts file leave the
# machine's files byte for byte. Nothing is written unless the boxes' /etc
# is another file system than the machine's.
etc_sums() { sha256sum /etc/resolv.conf /etc/hosts /etc/hostname; }
sums=$(etc_sums)
for h in gateway lanhost0; do
  [ "$("$rootA/in" "$h" stat -c %d /etc)" != "$(stat -c %d /etc)" ] || fail "$h writes the machine's /etc"
done
leased() { "$rootA/in" lanhost0 busybox udhcpc -i eth0 -n -q -t 2 >/dev/null 2>&1; }
within 60 leased || fail "lanhost0 took no lease"
"$rootA/in" lanhost0 cat /etc/resolv.conf | grep -qx 'nameserver 192.168.1.1' ||
  fail "lanhost0's resolv.conf: $("$rootA/in" lanhost0 cat /etc/resolv.conf)"
"$rootA/in" sh -c 'echo "192.168.1.1 gateway" >>/etc/hosts'
"$rootA/in" grep -qx '192.168.1.1 gateway' /etc/hosts || fail "the gateway's hosts file"
[ "$(etc_sums)" = "$sums" ] || fail "the machine's /etc changed: $(etc_sums)"
# A host runs the machine's programs (Debian's ping, on its lease), the
# gateway the device's.
[ "$("$rootA/in" sh -c 'command -v ping')" = "$bin/ping" ] || fail "the gateway's ping"
case $("$rootA/in" lanhost0 sh -c 'command -v ping') in "$bin"/*) fail "lanhost0 runs the device's ping" ;; esac
"$rootA/in" lanhost0 ping -c 1 -W 5 192.168.1.1 | grep -q ' 1 received' || fail "lanhost0's ping 192.168.1.1"
: >"$rootA/var/tmp/marker"
"$rootA/in" reboot
rebooted() { grep -q '^Reboot requested: reboot 0x01234567' "$logA" && [ -e "$rootA/earlier-boots/boot1/reboot.calls" ] &&
  "$rootA/cli" query cfgmgr-0:isdefault >/dev/null 2>&1; }
within 60 rebooted || { cat "$logA"; fail "no restart after the reboot request"; }
said_again() { grep -q '^Gateway running again: boot 2' "$logA"; }
within 30 said_again || { cat "$logA"; fail "no line when orch answered after the reboot"; }
[ ! -e "$rootA/var/tmp/marker" ] || fail "/var survived the reboot"
# The switch driver's emulation runs again, once, and follows a far end's
# cable; stopping it printed no job's end on run.sh's terminal.
one_linkstatusd() { [ "$("$rootA/in" ps -e -o comm= | grep -c '^linkstatusd$')" = 1 ]; }
within 30 one_linkstatusd || fail "linkstatusd after the reboot: $("$rootA/in" ps -e -o comm= | tr '\n' ' ')"
"$rootA/in" lanhost3 ip link set eth0 down
link_down() { grep -qP '^eth3\tLinkDown\t' "$rootA/proc/linkstatus"; }
within 15 link_down || fail "eth3 after its far end went down: $(cat "$rootA/proc/linkstatus")"
! grep -E 'Killed|Terminated' "$logA" || fail "run.sh printed a job's end"
# orch killed inside: run.sh notices, keeps the logs and stops.
"$rootA/in" killall -KILL orch
ended() { ! kill -0 "${pids[0]}" 2>/dev/null; }
within 60 ended || fail "run.sh went on without orch"
rc=0
wait "${pids[0]}" || rc=$?
[ "$rc" = 1 ] || fail "run.sh ended with $rc after orch's end"
grep -q '^orch ended on its own' "$logA" || fail "orch's end not told"
kept=$(sed -n 's/^The device root.s logs are kept in //p' "$logA")
[ -s "$kept/boot2/orch.out" ] && [ -s "$kept/boot1/reboot.calls" ] || { cat "$logA"; fail "logs not kept: $kept"; }
# The file it names is the kept copy, not the root's, which is gone.
grep -qxF "orch ended on its own; see $kept/boot2/orch.out" "$logA" || { cat "$logA"; fail "orch's end names no kept file"; }
rm -rf -- "$kept"
check_gone "$logA"

# B: Ctrl-C.
kill -INT -- "-${pids[1]}"
stopped() { ! kill -0 "$1" 2>/dev/null; }
within 30 stopped "${pids[1]}" || fail "run.sh still running after Ctrl-C"
rc=0
wait "${pids[1]}" || rc=$?
[ "$rc" = 130 ] || { cat "${logs[1]}"; fail "run.sh ended with $rc after Ctrl-C"; }
check_gone "${logs[1]}"

# C: SIGKILL of run.sh; its box ends everything.
kill -KILL "${pids[2]}"
wait "${pids[2]}" || true
rootC=$(sandbox_root "${logs[2]}")
within 30 gone "${logs[2]}" || fail "something of $rootC is left after SIGKILL"

# D: an orch that ends at once. run.sh says so, with the wait it allowed
# stretched by GW_TEST_TIME_SCALE as every wait of a loaded machine's tests,
# keeps the logs and removes the root.
fake=$test_tmp/bin
mkdir "$fake"
ln -s "$bin"/* "$fake"/
rm "$fake/orch"
printf '#!/bin/sh
echo "orch: gone at once"
exit 3
' >"$fake/orch"
chmod 755 "$fake/orch"
logD=$test_tmp/runD.out
GW_BIN=$fake GW_TEST_TIME_SCALE=2.5 setsid bash "$src/scripts/run.sh" >"$logD" 2>&1 &
pids+=($!)
within 60 stopped "${pids[3]}" || fail "run.sh still running without orch"
rc=0
wait "${pids[3]}" || rc=$?
[ "$rc" = 1 ] || { cat "$logD"; fail "run.sh ended with $rc without orch"; }
grep -q '^run.sh: orch did not come up (boot 1, [0-9.]* s after its start; allowed: 225.0 s after pc):$' "$logD" &&
  grep -qx 'orch: gone at once' "$logD" || { cat "$logD"; fail "orch's failed start not told"; }
rootD=$(sed -n 's/^Sandbox stopped: .* and \(.*\) is removed.$/\1/p' "$logD")
[ -n "$rootD" ] && within 30 sandbox_gone "$rootD" || { cat "$logD"; fail "something of $rootD is left"; }
echo PASS
