# Shared part of the bed's tests (bash; scripts/kguest bed runs them in the
# guest, each alone by ctest). Outside the guest a test is skipped (status
# 77): it loads modules and changes the network, which only the guest may.
# A test makes the gateway's box with the sandbox's namespace helper
# (bed_box), names each check it passes with ok and each failure with bad,
# and ends with bed_end (status 1 if anything failed).
if [ "${GW_BED:-}" != 1 ] || ! grep -q 'kguest\.kmods=' /proc/cmdline; then
  echo "not in the bed (scripts/kguest bed runs this test)"
  exit 77
fi
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
bed_failed=0 bed_pids=()
NSBOX_BIN=${GW_BIN_DIR:?}
. "${GW_SOURCE_DIR:?}/scripts/nsbox.sh"
scale=${GW_TEST_TIME_SCALE:-1}

ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; bed_failed=1; }
# check "what" command...: the command's success passes the check.
check() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then ok "$what"; else bad "$what: $(printf '%s' "$out" | tail -n 5 | tr '\n' '|')"; fi
}

# wait_for SECONDS command...: polls the command until it succeeds or the
# deadline (scaled by GW_TEST_TIME_SCALE) passes.
wait_for() {
  local n=$(($1 * scale * 10))
  shift
  while [ "$n" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
    n=$((n - 1))
  done
  return 1
}

# bed_box PEER...: the gateway's box with the peers named (isp,
# lanhost0...), each wired to the box by a veth pair: the box's end is
# named by bed_port (isp: eth4, lanhostN: ethN), the peer's end eth0.
bed_port() { case $1 in isp) echo eth4 ;; lanhost*) echo "eth${1#lanhost}" ;; esac; }
bed_box() {
  local p args=()
  for p in "$@"; do args+=(-p "$p"); done
  nsbox_start -i -u gateway "${args[@]}" || { bad "the box could not be made"; bed_end; }
  nsbox_in ip link set lo up
  for p in "$@"; do
    nsbox_veth "$(bed_port "$p")" "$p" eth0 || bad "no wire to $p"
    nsbox_in -p "$p" ip link set lo up
  done
}
# gw CMD... / on PEER CMD...: a command in the box or in a peer.
gw() { nsbox_in "$@"; }
on() { local p=$1; shift; nsbox_in -p "$p" "$@"; }
# bg CMD...: a command left running until the test ends.
bg() { "$@" & bed_pids+=($!); }

bed_cleanup() {
  local p
  for p in "${bed_pids[@]}"; do kill "$p" 2>/dev/null; done
  nsbox_stop
}
trap bed_cleanup EXIT

bed_end() { exit "$bed_failed"; }
