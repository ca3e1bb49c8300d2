#!/usr/bin/env bash
# Runs the gateway in a sandbox: installs what it needs, builds what the
# sandbox runs into build/ (Release), makes a fresh device root in a
# temporary folder and a namespace box (scripts/nsbox.sh) for the gateway:
# its own network with the LAN ports eth0..eth3 and the WAN port eth4 (veth
# pairs, up, not bridged) and the ifb devices imq0..imq2, its own mounts
# (/sys and /proc of the box), host name, IPC and processes. Each LAN host
# (lanhost0..lanhost3) and the provider (isp) is a namespace of its own at
# the far end of a wire. Then it boots: wipegate, the process controller
# "pc", orch. The host's network is never touched.
#
# A reboot asked of the gateway (the reboot seam's record) restarts it from
# its emulated flash: pc and orch stop, /var and /tmp are cleared, and it
# boots again. Ctrl-C stops everything and removes the box and the root;
# when orch or pc ends on its own, the device root's logs are kept.
#
#   run.sh [-h] [-b] [-e ENVFILE] [-p] [-a] [-1]
#   -h          this usage (also --help)
#   -b          in the bed (scripts/kguest sandbox): the same sandbox in a
#               qemu guest on Debian's kernel, which has PPP, 802.1Q,
#               multicast routing and radios; this terminal is the guest's
#               console, with a shell for the wrappers below (/tmp of the
#               guest); leaving the shell stops it
#   -e ENVFILE  boot environment (NAME=VALUE lines) instead of
#               scripts/bootenv.default
#   -p          run orch with the test-only probe manager (orch-probe)
#   -a          also start the scripted ACS (agent/engine/tests/acs) on
#               127.0.0.1:7547 inside the gateway and agent-devstub (the
#               engine with the test device layer) pointed at it; the ACS
#               logs every request in $root/var/acs (also RUN_ACS=1);
#               with RUN_AGENT=agent the real agent on the shipped param.xml
#               instead: tr069-0 is pointed at the ACS and starts agent
#               itself, as on the gateway, 30 s after the WAN's default route
#   -1          ask orch for its manager list, print the answer and stop
#               (also RUN_ONCE=1)
#   GW_BIN=DIR  use the programs already built in DIR (no install, no build)
#   GW_FLASH=nand  NAND flash instead of NOR
#   GW_KEEP_DIR=DIR  where kept logs go (default /tmp; in the bed the work
#               folder, which this machine sees after the guest is gone)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

usage() {
  cat <<'USAGE'
usage: run.sh [-h] [-b] [-e ENVFILE] [-p] [-a] [-1]
  -h, --help  this text
  -b          the same sandbox in the bed (a qemu guest on Debian's kernel)
  -e ENVFILE  boot environment (NAME=VALUE lines) instead of scripts/bootenv.default
  -p          orch with the test-only probe manager (orch-probe)
  -a          also a scripted ACS on the gateway's 127.0.0.1:7547 and agent-devstub
              (also RUN_ACS=1); with RUN_AGENT=agent the real agent instead, started
              by tr069-0 as on the gateway
  -1          ask orch for its manager list once and stop (also RUN_ONCE=1)
  GW_BIN=DIR  use programs already built in DIR; GW_FLASH=nand for NAND flash
  GW_KEEP_DIR=DIR  where kept logs go (default /tmp)
  GW_TEST_TIME_SCALE=N  waits for pc and orch at start N times as long (busy machine)
USAGE
}
envfile= probe=0 once=${RUN_ONCE:-0} acs=${RUN_ACS:-0} bed=0
args=("$@")
if [ "${1:-}" = --help ]; then usage; exit 0; fi
while getopts "hbe:pa1" opt; do
  case $opt in
    h) usage; exit 0 ;;
    b) bed=1 ;;
    e) envfile=$(cd "$(dirname "$OPTARG")" && pwd)/$(basename "$OPTARG") ;;
    p) probe=1 ;;
    a) acs=1 ;;
    1) once=1 ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
# A word it does not know ("help") is no run of the sandbox either.
if [ $# -gt 0 ]; then
  echo "run.sh: unknown argument: $1" >&2
  usage >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the sandbox makes namespaces and needs root" >&2
  exit 1
fi
if [ -n "$envfile" ] && [ ! -r "$envfile" ]; then
  echo "run.sh: cannot read $envfile" >&2
  exit 1
fi
if [ -z "${GW_BIN:-}" ]; then
  bash scripts/deps.sh
  # A folder configured before (for Release) is only built: ninja
  # configures it again itself when a CMakeLists.txt changed.
  if [ ! -f build/build.ninja ] || ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' build/CMakeCache.txt 2>/dev/null; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build build --target sandbox -j"$(nproc)"
  GW_BIN=$top/build/bin
fi
bin=$(cd "$GW_BIN" && pwd)
if [ "$bed" = 1 ]; then
  rest=()
  for a in "${args[@]}"; do [ "$a" = -b ] || rest+=("$a"); done
  [ "$once" = 1 ] && rest+=(-1)
  [ "$acs" = 1 ] && rest+=(-a)
  exec bash scripts/kguest sandbox "$bin" "${rest[@]}"
fi
orch=$bin/orch
if [ "$probe" = 1 ]; then
  orch=$bin/orch-probe
  [ -x "$orch" ] || orch=$(dirname "$bin")/tests/orch-probe
fi
for prog in "$orch" "$bin/pc" "$bin/cli" "$bin/mkbootenv" "$bin/nsbox" "$bin/wipegate"; do
  [ -x "$prog" ] || { echo "run.sh: $prog is not built" >&2; exit 1; }
done

NSBOX_BIN=$bin
. scripts/nsbox.sh
root=$(mktemp -d /tmp/gateway.XXXXXX)
pc_pid= orch_pid= acs_pid= agent_pid= linkstatusd_pid= boots=0
hosts=(lanhost0 lanhost1 lanhost2 lanhost3 isp)

# Running and not yet a zombie. Ended children are not waited for here:
# inside the exit trap a wait can block for good, and whatever is left is
# reaped once this script ends.
alive() {
  local st
  [ -n "$1" ] || return 1
  read -r st 2>/dev/null <"/proc/$1/stat" || return 1
  st=${st##*) }
  [ -n "$st" ] && [ "${st:0:1}" != Z ]
}
stop_pid() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do alive "$1" || break; sleep 0.1; done
  alive "$1" && kill -KILL "$1" 2>/dev/null
  return 0
}
# Processes of the gateway's network but its holder: what a reboot ends.
gateway_procs() {
  local p
  [ -e "/proc/$NSBOX_PID/ns/net" ] || return 0
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    if [ "$p" != "$NSBOX_PID" ] && [ "/proc/$p/ns/net" -ef "/proc/$NSBOX_PID/ns/net" ]; then echo "$p"; fi
  done
  return 0
}
stop_gateway() {
  stop_pid "$agent_pid"
  stop_pid "$acs_pid"
  agent_pid= acs_pid=
  stop_pid "$orch_pid"
  stop_pid "$pc_pid"
  stop_pid "$linkstatusd_pid"
  orch_pid= pc_pid= linkstatusd_pid=
  local p
  for p in $(gateway_procs); do kill -KILL "$p" 2>/dev/null || true; done
}
cleanup() {
  trap - EXIT INT TERM
  stop_gateway
  nsbox_stop  # every process left in the box, the namespaces and the root
  rm -rf -- "$root"
  echo "Sandbox stopped: no process, namespace or mount of it is left, and $root is removed."
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The box first, so the root is made inside it (its kernel files then link
# to the box's own network).
peers=()
for h in "${hosts[@]}"; do peers+=(-p "$h"); done
nsbox_start -r "$root" -R -i -u gateway "${peers[@]}" || exit 1
export GW_ROOT=$root
# The gateway runs the device's programs first; a host is a plain machine.
host_path=$PATH
export PATH=$bin:$PATH
nsbox_in env GW_BIN="$bin" bash scripts/mkroot "$root" ${envfile:+"$envfile"} >/dev/null

# The ports (each a wire to its host's eth0) and the ifb devices, in one go,
# from the box's network only: the hosts' processes have pids here but not
# in the box.
{
  for i in 0 1 2 3 4; do
    h=${hosts[$i]}
    echo "link add eth$i type veth peer name eth0 netns ${NSBOX_PEER[$h]}"
    echo "link set eth$i up"
  done
  for i in 0 1 2; do echo "link add imq$i type ifb"; echo "link set imq$i up"; done
} | nsenter --net="/proc/$NSBOX_PID/ns/net" /sbin/ip -batch -
for h in "${hosts[@]}"; do nsbox_in -p "$h" /sbin/ip link set eth0 up; done
# A LAN host asks the gateway's DNS proxy, as its lease would tell it (in
# the host's own /etc).
for h in lanhost0 lanhost1 lanhost2 lanhost3; do
  nsbox_in -p "$h" sh -c 'echo "nameserver 192.168.1.1" >/etc/resolv.conf'
done
# eth0.80, VLAN 80 on eth0 (the 5 GHz radio module's link, brought up by the
# bridge manager): 802.1Q where this kernel has it loaded (never loading a
# module), else an untagged wire of its own to lanhost0.
if [ -d /sys/module/8021q ] &&
  nsenter --net="/proc/$NSBOX_PID/ns/net" /sbin/ip link add link eth0 name eth0.80 type vlan id 80 2>/dev/null; then
  :
else
  nsbox_veth eth0.80 lanhost0 eth0.80
  nsbox_in /sbin/ip link set eth0.80 down
  echo "No 802.1Q on this machine: eth0.80 is an untagged wire to lanhost0's eth0.80 (tagged in the bed, run.sh -b)"
fi
# The DSL line's far end (a network device the emulated xtm driver makes
# when the line is in showtime) goes to the provider.
ln -s "${NSBOX_INNER[isp]}" "$root/etc/xtm_line.ns"
# The provider, a small network of its own at 10.0.0.1 on that far end:
# Debian's dnsmasq (never the host's service) as its DHCP server (router
# 10.0.0.1 with one classless route, DNS server 10.0.0.1, the provider
# gateway's TR-111 identity; router and DNS server in $root/isp/dhcp-opts,
# which a SIGHUP makes it read again, so that a test can move them) and
# its DNS server (its names isp.test and
# www.isp.test, NXDOMAIN at once for any other), and busybox httpd serving
# its page ($root/isp/www) on port 80. The far end gets 10.0.0.1 whenever
# the line makes it (again).
nsbox_in -p isp /sbin/ip link set lo up
mkdir -p "$root/isp/www"
printf '3,10.0.0.1\n6,10.0.0.1\n' >"$root/isp/dhcp-opts"
echo "isp: the provider's page, www.isp.test" >"$root/isp/www/index.html"
(exec setsid "$bin/nsbox" exec "${NSBOX_PEER[isp]}" -- /bin/busybox httpd -f -p 80 -h "$root/isp/www" -c /dev/null) \
  >/dev/null 2>&1 &
# It looks whenever a link or an address changes there, and every 5 s
# (only every 5 s should the monitor ever end).
(exec setsid "$bin/nsbox" exec "${NSBOX_PEER[isp]}" -- bash -c '
  far() {
    local a
    a=$(ip -4 -o addr show dev far-nas0 2>/dev/null) || return 0
    case $a in *" 10.0.0.1/"*) ;; *) ip link set far-nas0 up && ip addr add 10.0.0.1/24 dev far-nas0 ;; esac
  }
  ip -o monitor link address | { far; while read -r -t 5 _ || [ $? -gt 128 ]; do far; done; }
  while :; do far; sleep 5; done') >/dev/null 2>&1 &
(exec setsid "$bin/nsbox" exec "${NSBOX_PEER[isp]}" -- /usr/sbin/dnsmasq -k --conf-file=/dev/null --pid-file= \
  --leasefile-ro --interface=far-nas0 --bind-dynamic --no-resolv --no-hosts --local=/#/ \
  --host-record=isp.test,10.0.0.1 --host-record=www.isp.test,10.0.0.1 --dhcp-range=10.0.0.50,10.0.0.99,255.255.255.0,1h \
  --dhcp-optsfile="$root/isp/dhcp-opts" --dhcp-option=121,192.168.5.0/24,10.0.0.1 \
  --dhcp-option=vi-encap:3561,4,00ISP0 --dhcp-option=vi-encap:3561,5,ISP0001 \
  --dhcp-option=vi-encap:3561,6,IspGateway --log-dhcp --log-facility="$root/var/log/isp-dnsmasq.log") \
  >/dev/null 2>&1 &

# Wrappers that reach the gateway from outside: the request tools, and a
# shell (or any command) inside the gateway or one of its hosts.
for tool in cli get_config set_config; do
  {
    echo '#!/bin/sh'
    printf 'exec %q exec %q -- env GW_ROOT=%q PATH=%q %q "$@"\n' "$bin/nsbox" "$NSBOX_PID" "$root" "$PATH" "$bin/$tool"
  } >"$root/$tool"
done
{
  echo '#!/bin/sh'
  echo '# in [gateway|lanhost0..3|isp] [COMMAND [ARG]...]: a shell or command there'
  echo 'usage() {'
  echo '  echo "usage: in [gateway|lanhost0|lanhost1|lanhost2|lanhost3|isp] [COMMAND [ARG]...]"'
  echo '  echo "  a shell (no COMMAND) or COMMAND in the gateway (the default) or in one of its hosts"'
  echo '}'
  echo "# The gateway finds the device's programs first, a host only the machine's."
  printf 'PATH=%q host_path=%q\n' "$PATH" "$host_path"
  echo 'pid='
  echo 'case ${1:-} in'
  echo '  -h | --help) usage; exit 0 ;;'
  for h in "${hosts[@]}"; do printf '  %s) pid=%q PATH=$host_path; shift ;;\n' "$h" "${NSBOX_PEER[$h]}"; done
  echo '  gateway) shift ;;'
  echo 'esac'
  printf '[ -n "$pid" ] || pid=%q\n' "$NSBOX_PID"
  echo '[ $# -gt 0 ] || set -- bash'
  # A mistyped host name would otherwise run as a command in the gateway.
  echo 'if ! command -v "$1" >/dev/null 2>&1; then'
  echo '  echo "in: $1 names no host and no program" >&2'
  echo '  usage >&2'
  echo '  exit 2'
  echo 'fi'
  printf 'exec %q exec "$pid" -- env GW_ROOT=%q PATH="$PATH" "$@"\n' "$bin/nsbox" "$root"
} >"$root/in"
chmod 755 "$root/cli" "$root/get_config" "$root/set_config" "$root/in"
# devcall (a test tool, built beside the tests): agent's device functions
# called by name against this gateway's orch, as agent calls them.
if [ -x "$bin/../tests/devcall" ]; then
  {
    echo '#!/bin/sh'
    printf 'exec %q exec %q -- env GW_ROOT=%q PATH=%q %q "$@"\n' "$bin/nsbox" "$NSBOX_PID" "$root" "$PATH" \
      "$(cd "$bin/../tests" && pwd)/devcall"
  } >"$root/devcall"
  chmod 755 "$root/devcall"
fi

# A daemon started with "&": the background subshell becomes nsbox and nsbox
# the daemon's parent, so $! is the nsbox that passes stop_pid's SIGTERM on
# (not a subshell whose end leaves the daemon running). In a session of its
# own, a Ctrl-C reaches this script only, which then stops orch and pc in
# order.
start_in_gw() { exec setsid "$bin/nsbox" exec "$NSBOX_PID" -- "$@"; }

# The time of bash's clock in milliseconds, into the variable named $1
# (no process started).
clock_ms() {
  local us=${EPOCHREALTIME/[.,]/}
  printf -v "$1" '%d' $((us / 1000))
}
# Milliseconds $1 as seconds with one decimal.
secs() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
# Deadlines allow a loaded machine as the tests' own waits do: the seconds
# $1 as milliseconds, times GW_TEST_TIME_SCALE (at least 1).
scaled_ms() {
  awk -v s="$1" -v k="${GW_TEST_TIME_SCALE:-1}" 'BEGIN { k += 0; if (k < 1) k = 1; printf "%d", s * k * 1000 }'
}
pc_wait_ms=$(scaled_ms 5)
# orch answers about 10 s after its start on an idle machine, several times
# that in a test run's busiest minutes; an orch that ends is seen at once.
orch_wait_ms=$(scaled_ms 90)
[ "${GW_BED:-}" = 1 ] && orch_wait_ms=$(scaled_ms 300)

# One start of the device: wipegate's check, the switch driver's
# /proc/linkstatus following the ports' carrier (linkstatusd), then pc,
# then orch. A line tells how long it took until orch answered.
boot() {
  boots=$((boots + 1))
  local start pc_up now end
  clock_ms start
  nsbox_in "$bin/wipegate" >"$root/var/log/wipegate.out" 2>&1 || true
  start_in_gw "$bin/linkstatusd" >"$root/var/log/linkstatusd.out" 2>&1 &
  linkstatusd_pid=$!
  start_in_gw "$bin/pc" >"$root/var/log/pc.out" 2>&1 &
  pc_pid=$!
  end=$((start + pc_wait_ms))
  while [ ! -S "$root/var/socks/comm_pc.sock" ] && alive "$pc_pid"; do
    clock_ms now
    [ "$now" -lt "$end" ] || break
    sleep 0.05
  done
  clock_ms pc_up
  # A restart orch asks for stops it there, as on the gateway.
  GW_REBOOT_HALTS=1 start_in_gw "$orch" >"$root/var/log/orch.out" 2>&1 &
  orch_pid=$!
  end=$((pc_up + orch_wait_ms))
  while :; do
    if "$root/cli" query devmgr-0:orch_list >/dev/null 2>&1; then
      clock_ms now
      echo "Boot $boots took $(secs $((now - start))) s until orch answered (pc ready after $(secs $((pc_up - start))) s)"
      return 0
    fi
    clock_ms now
    [ "$now" -lt "$end" ] && alive "$orch_pid" || break
    sleep 0.2
  done
  echo "run.sh: orch did not come up (boot $boots, $(secs $((now - start))) s after its start; allowed:" \
    "$(secs "$orch_wait_ms") s after pc):" >&2
  cat "$root/var/log/orch.out" >&2
  keep_logs
  exit 1
}

# The logs of this and earlier boots, copied out of the root (which goes
# with the box) into $kept.
kept=
keep_logs() {
  kept=$(mktemp -d "${GW_KEEP_DIR:-/tmp}/gateway-logs.XXXXXX")
  cp -a "$root/var/log" "$kept/boot$boots"
  [ -d "$root/earlier-boots" ] && cp -a "$root/earlier-boots/." "$kept/"
  echo "The device root's logs are kept in $kept"
}

# As a power cycle: RAM (/var, /tmp) is gone, the flash stays.
reboot_gateway() {
  echo "Reboot requested: $(tr '\n' ' ' <"$root/var/run/reboot.requests")- restarting from flash"
  stop_gateway
  mkdir -p "$root/earlier-boots"
  mv "$root/var/log" "$root/earlier-boots/boot$boots"
  rm -rf "${root:?}/var" "${root:?}/tmp"
  bash scripts/mkroot --ram "$root"
  boot
  [ "$acs" = 1 ] && start_acs
  echo "Gateway running again: boot $boots, orch answers"
  return 0
}

# The scripted ACS on the gateway's loopback and agent-devstub pointed at
# it: one Inform session at start, then one every 30 s.
start_acs() {
  if [ "${RUN_AGENT:-}" = agent ]; then
    start_acs_only
    local k v
    while read -r k v; do
      "$root/set_config" tr069-0 "$k" "$v" >/dev/null || { echo "run.sh: tr069-0 $k not set" >&2; exit 1; }
    done <<'SETTINGS'
ACSURL http://127.0.0.1:7547/acs
ACSUSERNAME acs
ACSPASSWORD acs
PERIODICINFORMINTERVAL 30
SETTINGS
    echo "Scripted ACS on 127.0.0.1:7547 in the gateway for agent, which tr069-0 starts; sessions in" \
      "$root/var/acs/summary.log"
    return 0
  fi
  local devstub=$bin/agent-devstub
  [ -x "$devstub" ] || devstub=$(dirname "$bin")/tests/agent-devstub
  [ -x "$devstub" ] || { echo "run.sh: agent-devstub is not built" >&2; exit 1; }
  start_acs_only
  mkdir -p "$root/var/devstub/result"
  printf 'http://127.0.0.1:7547/acs\nacs\nacs\n1\n30\n\n\n1050\n' >"$root/var/tr069serverinfo.conf"
  cp "$top/agent/engine/tests/fixture/session_param.xml" "$root/etc/tr069/param.xml"
  echo 1 >"$root/var/devstub/result/stub_install"
  start_in_gw "$devstub" >"$root/var/log/agent.out" 2>&1 &
  agent_pid=$!
  echo "Scripted ACS on 127.0.0.1:7547 in the gateway; sessions in $root/var/acs/summary.log"
}

# The scripted ACS alone, on the gateway's loopback.
start_acs_only() {
  nsbox_in /sbin/ip link set lo up
  mkdir -p "$root/var/acs"
  echo '[]' >"$root/var/acs/scripts.json"
  start_in_gw python3 "$top/agent/engine/tests/acs/scripted_acs.py" "$root/var/acs" "$root/var/acs/scripts.json" \
    7547 >"$root/var/log/acs.out" 2>&1 &
  acs_pid=$!
  for _ in $(seq 100); do [ -s "$root/var/acs/ready" ] && break; sleep 0.05; done
}

boot
[ "$acs" = 1 ] && start_acs
echo "Gateway running: device root $root, box held by process $NSBOX_PID"
echo "  (gateway: eth0..eth3 to lanhost0..lanhost3, WAN eth4 to isp, imq0..imq2; logs in $root/var/log)"
echo "Namespaces: $(for p in "$NSBOX_PID" "${NSBOX_PEER[@]}"; do readlink "/proc/$p/ns/net"; done | tr '\n' ' ')"
echo "Talk to it with:"
echo "  $root/cli query devmgr-0:orch_list"
echo "  $root/get_config logger-0 count"
echo "  $root/in ip addr          (a shell or command in the gateway; $root/in lanhost0 ... in a host)"

if [ "$once" = 1 ]; then
  echo "\$ cli query devmgr-0:orch_list"
  "$root/cli" query devmgr-0:orch_list
  exit 0
fi
echo "Ctrl-C stops it."
while :; do
  if [ -s "$root/var/run/reboot.requests" ]; then
    reboot_gateway
    continue
  fi
  procs="orch pc"
  [ "$acs" = 1 ] && procs="$procs acs"
  [ -n "$agent_pid" ] && procs="$procs agent"
  for p in $procs; do
    pid=${p}_pid
    if ! alive "${!pid}"; then
      keep_logs >/dev/null
      echo "$p ended on its own; see $kept/boot$boots/$p.out"
      tail -n 5 "$kept/boot$boots/$p.out" | awk '{ print "  " $0 }'
      echo "The device root's logs are kept in $kept"
      exit 1
    fi
  done
  # Once a second: each pause starts a program, for as long as the gateway
  # runs (tests keep a sandbox up for many minutes).
  sleep 1
done
