#!/usr/bin/env bash
# Runs the gateway in a sandbox: installs what it needs, builds into build/
# (Release), makes a fresh device root in a temporary folder and a network
# namespace of its own holding the device's interfaces (LAN ports eth0..eth3
# in the bridge br0, the WAN port), and starts the process controller "pc"
# and orch inside it. The host's network is never touched: the wires of the
# ports lead into a second namespace that stands for the LAN hosts and the
# provider. Ctrl-C stops everything and removes the namespaces and the root.
#
#   RUN_ONCE=1  ask orch for its manager list, print the answer and stop
#   GW_BIN=DIR  use the programs already built in DIR (no install, no build)
#   WAN_IF=NAME name of the WAN port (default eth4)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the sandbox makes network namespaces and needs root" >&2
  exit 1
fi
if [ -z "${GW_BIN:-}" ]; then
  bash scripts/deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)"
  GW_BIN=$top/build/bin
fi
bin=$(cd "$GW_BIN" && pwd)
wan=${WAN_IF:-eth4}
for prog in orch pc cli mkbootenv; do
  [ -x "$bin/$prog" ] || { echo "run.sh: $bin/$prog is not built" >&2; exit 1; }
done

root=$(mktemp -d /tmp/gateway.XXXXXX)
gw_ns= world_ns= pc_pid= orch_pid=

# The namespaces live as long as a process sits in them; no mount is made.
net_of() { readlink "/proc/$1/ns/net" 2>/dev/null || true; }
# Running and not yet a zombie (an ended child stays one until it is waited
# for, and kill -0 still reaches it). Ended children are not waited for here:
# inside the exit trap a wait can block for good, and whatever is left is
# reaped once this script ends.
alive() {
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$st" ] && [ "$st" != Z ]
}
stop_pid() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do alive "$1" || break; sleep 0.1; done
  alive "$1" && kill -KILL "$1" 2>/dev/null
  return 0
}
cleanup() {
  trap - EXIT INT TERM
  stop_pid "$orch_pid"
  stop_pid "$pc_pid"
  # Anything still in our namespaces (a daemon left behind) was started by us.
  local h p
  for h in $gw_ns $world_ns; do
    [ -e "/proc/$h/ns/net" ] || continue
    for p in /proc/[0-9]*; do
      p=${p#/proc/}
      if [ "$p" != "$h" ] && [ "/proc/$p/ns/net" -ef "/proc/$h/ns/net" ]; then kill -KILL "$p" 2>/dev/null || true; fi
    done
  done
  stop_pid "$gw_ns"
  stop_pid "$world_ns"
  rm -rf -- "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

GW_BIN=$bin bash scripts/mkroot "$root" >/dev/null

# Holders: unshare execs sleep inside the new namespace, so $! is in it.
unshare -n sleep infinity &
gw_ns=$!
unshare -n sleep infinity &
world_ns=$!
host_net=$(net_of $$)
own_net() { local n; n=$(net_of "$1"); [ -n "$n" ] && [ "$n" != "$host_net" ]; }
for _ in $(seq 50); do
  own_net "$gw_ns" && own_net "$world_ns" && break
  sleep 0.05
done
# Every command below would act on the host's network if a holder were not
# yet (or no longer) in its own namespace: refuse rather than go on.
gw_net=$(net_of "$gw_ns") world_net=$(net_of "$world_ns")
if ! own_net "$gw_ns" || ! own_net "$world_ns" || [ "$gw_net" = "$world_net" ]; then
  echo "run.sh: could not make the sandbox's network namespaces" >&2
  exit 1
fi
in_ns() {
  local pid=$1 net=$2
  shift 2
  [ "$(net_of "$pid")" = "$net" ] || { echo "run.sh: namespace holder $pid is gone" >&2; exit 1; }
  nsenter -t "$pid" -n -- "$@"
}
# Gateway commands may hand an interface to the other side ("netns PID"), so
# that holder is checked too.
in_gw() {
  [ "$(net_of "$world_ns")" = "$world_net" ] || { echo "run.sh: namespace holder $world_ns is gone" >&2; exit 1; }
  in_ns "$gw_ns" "$gw_net" "$@"
}
in_world() { in_ns "$world_ns" "$world_net" "$@"; }
# A daemon started with "&": after the checks the background subshell becomes
# nsenter and then the daemon, so $! is the daemon itself and stop_pid's
# SIGTERM reaches it (not a subshell whose end leaves the daemon running).
start_in_gw() { in_gw true && exec nsenter -t "$gw_ns" -n -- "$@"; }

in_gw ip link set lo up
in_world ip link set lo up
in_gw ip link add br0 type bridge
for i in 0 1 2 3; do
  in_gw ip link add "eth$i" type veth peer name "lanhost$i" netns "$world_ns"
  in_gw ip link set "eth$i" master br0 up
  in_world ip link set "lanhost$i" up
done
in_gw ip link add "$wan" type veth peer name isp0 netns "$world_ns"
in_gw ip link set "$wan" up
in_gw ip link set br0 up
in_world ip link set isp0 up

mkdir -p "$root/var/log"
export GW_ROOT=$root
export PATH=$bin:$PATH
start_in_gw "$bin/pc" >"$root/var/log/pc.out" 2>&1 &
pc_pid=$!
for _ in $(seq 100); do [ -S "$root/var/socks/comm_pc.sock" ] && break; sleep 0.05; done
start_in_gw "$bin/orch" >"$root/var/log/orch.out" 2>&1 &
orch_pid=$!
for _ in $(seq 100); do
  [ -S "$root/var/socks/comm_devmgr.sock" ] && break
  kill -0 "$orch_pid" 2>/dev/null || { echo "run.sh: orch stopped:" >&2; cat "$root/var/log/orch.out" >&2; exit 1; }
  sleep 0.05
done

# A wrapper that reaches orch from inside the sandbox.
{
  echo '#!/bin/sh'
  printf 'exec nsenter -t %s -n -- env GW_ROOT=%q PATH=%q %q "$@"\n' "$gw_ns" "$root" "$PATH" "$bin/cli"
} >"$root/cli"
chmod 755 "$root/cli"

echo "Gateway running: device root $root, network namespace of process $gw_ns"
echo "  (interfaces: br0 with eth0..eth3, WAN $wan; logs in $root/var/log)"
echo "Namespaces: $gw_net $world_net"
echo "Talk to it with:"
echo "  $root/cli query devmgr-0:orch_list"
echo "  (the same as: GW_ROOT=$root nsenter -t $gw_ns -n -- $bin/cli query devmgr-0:orch_list)"
echo "Inside the sandbox's network: nsenter -t $gw_ns -n -- ip addr"

if [ "${RUN_ONCE:-}" = 1 ]; then
  echo "\$ cli query devmgr-0:orch_list"
  "$root/cli" query devmgr-0:orch_list
  exit 0
fi
echo "Ctrl-C stops it."
wait "$orch_pid" || true
echo "orch stopped; see $root/var/log/orch.out"
