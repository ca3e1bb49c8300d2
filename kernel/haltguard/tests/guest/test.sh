# haltguard: "start_timer" written to /proc/driver/shutdown restarts the
# guest 10 s later. Early (before the other tests): the first ten characters
# alone do not arm it, and unloading cancels a running countdown; the other
# tests then run for longer than 10 s, so a countdown left behind would cut
# them off. Last: armed again, the guest must end by the restart (qemu runs
# with -no-reboot), which the host counts as the pass.
KGUEST_EARLY=1
. /kguest/lib.sh
early=/tmp/haltguard.early
uptime_s() { cut -d. -f1 /proc/uptime; }

if [ "$1" = early ]; then
  klog_start
  check "insmod haltguard" insmod $KMOD/haltguard.ko
  check "load message" sh -c 'dmesg | grep -q "ShutDownInit: Shutdown driver init"'
  check "/proc/driver/shutdown write-only for root" sh -c \
    '[ "$(stat -c %a /proc/driver/shutdown)" = 200 ]'
  printf start_time >/proc/driver/shutdown
  check "ten characters do not arm" sh -c '! dmesg | grep -q "reboot timer started"'
  echo start_timer >/proc/driver/shutdown
  check "armed" sh -c 'dmesg | grep -q "reboot timer started 10 secs remain!"'
  unload haltguard
  check "exit message" grep -q "ShutdownExit: module exited" /tmp/klog.test
  echo "$failed" >$early
  uptime_s >$early.at
  exit 0
fi

failed=$(cat $early)
# Still alive well after the cancelled countdown would have fired.
left=$(($(cat $early.at) + 12 - $(uptime_s)))
[ $left -gt 0 ] && sleep $left
if [ -n "$failed" ]; then
  result haltguard
  exit 0
fi
klog_start
insmod $KMOD/haltguard.ko || { echo "RESULT haltguard FAIL: insmod"; exit 0; }
echo 8 >/proc/sys/kernel/printk # the expiry message reaches the console
echo start_timer >/proc/driver/shutdown
echo "RESULT haltguard RESTART 10"
sleep "$(scaled 40)"
echo "RESULT haltguard FAIL: no restart 40 s after arming"
