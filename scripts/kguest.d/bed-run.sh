#!/bin/bash
# PID 1 of the bed, in this machine's root under the guest's own overlay:
# mounts what a running system has, runs each test of /kguest/tests with
# ctest in the build folder (one RESULT line each, a CHECKS line naming the
# checks it passed) and powers the guest off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LC_ALL=C
# Powers the guest off. Once that starts the 9p share goes away, and this
# script and every program on it with it: the function is read in full
# here and waits on builtins alone, so PID 1 never ends (which would panic).
power_off() {
  sync
  echo o >/proc/sysrq-trigger
  while :; do :; done
}
. /kguest/env
# The guest gets a /tmp of its own. A project folder under /tmp (a clone
# made there) stays reachable: its top folder is bound back in.
case "$top" in
  /tmp/?*)
    mkdir -p /.tmp-shared && mount --bind /tmp /.tmp-shared
    first=${top#/tmp/}
    first=${first%%/*}
    ;;
  *) first= ;;
esac
mount -t tmpfs -o mode=1777 tmp /tmp
if [ -n "$first" ]; then
  mkdir -p "/tmp/$first" && mount --bind "/.tmp-shared/$first" "/tmp/$first"
fi
mount -t tmpfs -o mode=755 run /run
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
ln -sf pts/ptmx /dev/ptmx 2>/dev/null
mount -t tmpfs shm /dev/shm
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
ip link set lo up
hostname bed
echo 1 >/proc/sys/kernel/sysrq
export GW_BED=1 GW_TEST_TIME_SCALE=$scale KGUEST_SCALE=$scale
echo "kguest: guest up after $(cut -d" " -f1 /proc/uptime) s, kernel $(uname -r), $(awk '/MemTotal/{print $2 / 1024}' /proc/meminfo) MiB"
# The sandbox gateway (scripts/run.sh -b): run.sh with its arguments, its
# output on the console; with -1 the guest ends with it, otherwise a shell
# on the console talks to it (its wrappers: /tmp/gateway.*/cli ...) and
# exiting the shell stops the gateway and the guest. The device root stays
# in the guest's /tmp: the work folder (9p) cannot hold its sockets. Logs
# run.sh keeps go to the work folder, where this machine finds them.
if [ "${mode:-}" = sandbox ]; then
  export GW_KEEP_DIR=/kguest
  # The guest's kernel has 802.1Q as a module: loaded here, run.sh tags
  # eth0.80 as the device does.
  modprobe 8021q || echo "kguest: modprobe 8021q failed"
  if [ "$once" = 1 ]; then
    (cd "$top" && GW_BIN=$bin bash scripts/run.sh "${args[@]}")
    echo "kguest: run.sh ended with status $?"
  else
    (cd "$top" && GW_BIN=$bin setsid bash scripts/run.sh "${args[@]}") &
    run=$!
    setsid -c bash -i </dev/console >/dev/console 2>&1
    kill -INT -- -"$run" 2>/dev/null
    wait "$run"
  fi
  power_off
fi
# What ctest knows of the bed's tests, asked once: each one's seconds (120
# unless its GW_BED_TIMEOUT says more; stretched below by the scale: a bed
# test sets no TIMEOUT property, which would hold unstretched in this
# ctest) and "shared" when it runs on the shared sandbox.
props() {
  (cd "$build" && ctest -L bed --show-only=json-v1) | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    limit, shared = 120, "-"
    for p in t.get("properties", []):
        if p["name"] == "ENVIRONMENT":
            for v in p["value"]:
                if v.startswith("GW_SHARED_SANDBOX="):
                    shared = "shared"
                if v.startswith("GW_BED_TIMEOUT="):
                    limit = int(float(v.split("=", 1)[1]))
    print(t["name"], limit, shared)' 2>/dev/null
}
# Tests on the shared sandbox run last, in ctest's order, on one sandbox the
# first of them starts (the host's fixture, orch/core/tests/
# sandbox_shared_test.sh, here with the probe manager: run.sh -p) and the
# last ends; its device root stays in the guest's /tmp.
own= on_shared=
declare -A limit_of=() shared_of=()
props >/tmp/bed-props
while read -r t limit shared; do
  limit_of[$t]=$limit shared_of[$t]=$shared
done </tmp/bed-props
for t in $tests; do
  limit_of[$t]=${limit_of[$t]:-120}
  if [ "${shared_of[$t]:-}" = shared ]; then on_shared+=" $t"; else own+=" $t"; fi
done
# The shared ones in the order they are declared also when named in
# another: the last of them may leave the sandbox changed.
ordered=
while read -r t _; do
  case " $on_shared " in *" $t "*) ordered+=" $t" ;; esac
done </tmp/bed-props
on_shared=$ordered
shared_sandbox() {  # start|stop
  (cd "$build" && GW_SHARED_SANDBOX=/tmp/bed-shared-sandbox/state timeout $((600 * scale)) \
    bash "$top/orch/core/tests/sandbox_shared_test.sh" "$1" "$top" "$build/bin" -p) 2>&1 |
    sed "s/^/kguest: shared sandbox $1: /"
}
up=0
for t in $own $on_shared; do
  limit=${limit_of[$t]} shared=${shared_of[$t]}
  if [ "$shared" = shared ] && [ $up = 0 ]; then
    shared_sandbox start
    up=1
  fi
  out=/tmp/ctest.$t
  (cd "$build" && timeout $(((limit + 30) * scale)) ctest -R "^$t\$" -V --timeout $((limit * scale))) >"$out" 2>&1
  st=$?
  cat "$out"
  checks=$(sed -n "s/^[0-9]*: ok: //p" "$out" | paste -sd';' | sed 's/;/; /g')
  [ -n "$checks" ] && echo "CHECKS $t $checks"
  if [ $st = 0 ] && grep -q "100% tests passed" "$out" && ! grep -qE "Skipped|\[  SKIPPED \]" "$out"; then
    echo "RESULT $t PASS"
  else
    why=$(grep -E '^[0-9]+: (FAIL: |.*: Failure$|Value of|  Actual|Expected)' "$out" | head -n 8 | cut -c1-200)
    # No assertion failed: a time-out, a crash or a sanitizer's report.
    [ -n "$why" ] || why=$(grep -E '^[0-9]+: (==[0-9]+==ERROR|SUMMARY: |.*runtime error)|\(Timeout\)|\*\*\*|^[0-9]+: \[ (RUN|  SKIPPED \])' "$out" | tail -n 4 | cut -c1-200)
    [ -n "$why" ] || why=$(tail -n 3 "$out")
    [ $st = 124 ] && why="cut off after $(((limit + 30) * scale)) s|$why"
    echo "RESULT $t FAIL: $(printf '%s' "$why" | paste -sd'|')"
  fi
done
[ $up = 1 ] && shared_sandbox stop
echo "kguest: guest done, $(free -m | awk '/Mem:/{print $3}') MiB used"
power_off
