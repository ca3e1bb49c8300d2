# Shared helpers of the guest tests (busybox sh). A test collects failed
# checks with check/fail and ends with result. Each test runs once early
# (argument "early") and once in turn; one that has nothing to do early sets
# no KGUEST_EARLY before sourcing this file and so ends here.
[ "$1" = early ] && [ -z "$KGUEST_EARLY" ] && exit 0
failed=""

# Each failure is kept on one line (the result line is one line): line ends
# inside it show as "|".
fail() { failed="${failed:+$failed; }$(printf '%s' "$*" | tr '\n' '|')"; }

# check "what" command...: runs the command; a non-zero status fails "what".
check() {
  what=$1
  shift
  "$@" >/tmp/check.out 2>&1 || fail "$what$(head -c 300 /tmp/check.out | tr '\n' ' ' | sed 's/^/ (/; s/ *$/)/; s/^ ()$//')"
}

# expect "what" "wanted output" command...: the command's whole output
# (standard error included) must be the wanted text.
expect() {
  what=$1 want=$2
  shift 2
  got=$("$@" 2>&1)
  [ "$got" = "$want" ] || fail "$what: got '$got', wanted '$want'"
}

result() {
  if [ -z "$failed" ]; then echo "RESULT $1 PASS"; else echo "RESULT $1 FAIL: $failed"; fi
}

# Seconds scaled for a loaded machine.
scaled() { echo $(($1 * ${KGUEST_SCALE:-1})); }

# The kernel log since the last call (read and cleared); everything read
# since klog_start is kept in /tmp/klog.test for the trouble check.
klog_start() {
  dmesg -c >/dev/null
  : >/tmp/klog.test
}
klog() { dmesg -c | tee -a /tmp/klog.test; }

# Kernel trouble in a log text on stdin: a warning splat, an oops, a bad
# reference count, a cache destroyed with objects, a device still held.
no_trouble() {
  ! grep -E 'WARNING: CPU|BUG:|kernel BUG|Oops|Call Trace|general protection|refcount_t|still has objects|Objects remaining|unregister_netdevice: waiting|kmemleak' -
}

# unload MOD: rmmod answers 0, the module is gone, and the kernel log since
# klog_start shows no trouble.
unload() {
  check "rmmod $1" rmmod "$1"
  check "$1 still listed after rmmod" sh -c "! grep -q '^$1 ' /proc/modules"
  klog >/dev/null
  check "kernel trouble with $1: $(grep -E 'WARNING: CPU|BUG|Oops|refcount|objects|waiting|kmemleak' /tmp/klog.test | head -n 2 | tr '\n' ' ')" no_trouble </tmp/klog.test
}

# wait_for SECONDS command...: polls the command every 0.1 s until it
# succeeds or the (scaled) deadline passes.
wait_for() {
  n=$(($(scaled $1) * 10))
  shift
  while [ $n -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    usleep 100000
    n=$((n - 1))
  done
  return 1
}

KMOD=/lib/modules/$(uname -r)/extra
# Debian's ip (busybox's applet knows no veth, bridge or netns)
ip() { /usr/sbin/ip "$@"; }
