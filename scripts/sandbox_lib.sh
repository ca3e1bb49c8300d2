# Shared by the shell tests that drive scripts/run.sh: source it after
# setting `set -euo pipefail`.
scale=${GW_TEST_TIME_SCALE:-1}
# This test's own folder for its run.sh outputs and the logs run.sh keeps
# (never a file another test's run.sh writes); the test removes it.
test_tmp=$(mktemp -d "${TMPDIR:-/tmp}/sandbox-test.XXXXXX")
export GW_KEEP_DIR=$test_tmp

# Polls "$@" until it succeeds, sleeping $1 seconds in all (scaled) between
# tries; the last try's status is the answer. The pauses grow from 0.1 s to
# 0.5 s: each try starts programs, and a long wait would otherwise cost the
# CPU the gateway needs. In the bed (an emulated CPU) they are 1 s.
poll_ms=100 poll_max_ms=500
[ "${GW_BED:-}" = 1 ] && poll_ms=1000 poll_max_ms=1000
within() {
  local left ms=$poll_ms
  left=$(awk -v s="$1" -v k="$scale" 'BEGIN { printf "%d", s * k * 1000 }')
  shift
  while [ "$left" -gt 0 ]; do
    "$@" && return 0
    [ "$ms" -le "$left" ] || ms=$left
    sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
    left=$((left - ms)) ms=$((ms * 2))
    [ "$ms" -le "$poll_max_ms" ] || ms=$poll_max_ms
  done
  "$@"
}

# run.sh's output $1 says the gateway is up, or its process $2 is gone.
sandbox_settled() { grep -q '^Ctrl-C stops it' "$1" || ! kill -0 "$2" 2>/dev/null; }

# Waits up to 120 s (scaled; 400 in the bed's emulated CPU) for the sandbox
# whose output is $1 (process $2); true when it came up. The test's output
# shows how long its boot took (run.sh's line).
sandbox_up() {
  local t=120
  [ "${GW_BED:-}" = 1 ] && t=400
  within "$t" sandbox_settled "$1" "$2" || true
  grep -m1 '^Boot 1 took ' "$1" || true
  grep -q '^Ctrl-C stops it' "$1"
}

# The device root run.sh printed in its output $1.
sandbox_root() { sed -n 's/^Gateway running: device root \([^,]*\),.*/\1/p' "$1"; }

# For the wireless tests (they define fail and state): fails when the
# radio's tool wlconf is called again within 10 s (scaled), as when a
# restart of the radio keeps going round.
wlconf_calls() { wc -l <"$root/var/log/wlconf.calls"; }
wlconf_grew() { [ "$(wlconf_calls)" != "$1" ]; }
radio_quiet() {
  local n
  n=$(wlconf_calls)
  if within 10 wlconf_grew "$n"; then fail "the radio is set up again and again: $(state)"; fi
}

# For the tests that call device functions (they define fail): devcall's
# output for the script lines "$@", and a check that every text after the
# first argument is in the output that is the first.
dev() {  # dev SCRIPT-LINES...: devcall's output for these lines
  printf '%s\n' "$@" >"$test_tmp/script"
  "$root/devcall" "$test_tmp/script" 2>&1 || true
}
expect() {  # expect OUTPUT TEXT...: every text is in the output
  local out=$1 t
  shift
  for t in "$@"; do grep -qF -- "$t" <<<"$out" || fail "no '$t' in: $out"; done
}

# A sandbox several tests share (ctest's fixture shared_sandbox, brought up
# and down by orch/core/tests/sandbox_shared_test.sh): $GW_SHARED_SANDBOX
# names a file holding its run.sh output's path and process. A test given
# one and no run.sh arguments uses it and leaves it running.
shared=0
sandbox_own() { [ "$shared" = 0 ]; }

# Starts scripts/run.sh "$@" of $src on the programs in $bin (its output in
# $log, its process $pid), stopped with a Ctrl-C when the test ends; waits
# for it and sets $root. False when it did not come up. In a sanitizer
# build every program of the gateway, the platform's stand-ins included
# (which skip it elsewhere), checks for leaks at its exit, and each
# sanitizer report goes to a file of its own in $test_tmp: sandbox_stop
# fails the test on one.
sandbox_start() {
  if [ $# -eq 0 ] && [ -n "${GW_SHARED_SANDBOX:-}" ]; then
    shared=1
    trap sandbox_stop EXIT
    [ -s "$GW_SHARED_SANDBOX" ] || return 1
    read -r log pid <"$GW_SHARED_SANDBOX"
    sandbox_up "$log" "$pid" || return 1
    root=$(sandbox_root "$log")
    return 0
  fi
  log=$test_tmp/run.out
  # A background job would start with SIGINT ignored, which bash cannot trap.
  GW_BIN=$bin LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=1:log_path=$test_tmp/sanitizer:log_exe_name=1 \
    setsid env --default-signal=INT bash "$src/scripts/run.sh" "$@" >"$log" 2>&1 &
  pid=$!
  trap sandbox_stop EXIT
  sandbox_up "$log" "$pid" || return 1
  root=$(sandbox_root "$log")
}
# What a test changed on a sandbox it shares, put back however the test
# ends: undo CMD registers CMD, which sandbox_stop runs (the latest first)
# unless the test put it back itself and said so with undone CMD. A
# command here runs after a failure too: it must not call fail.
undos=()
undo() { undos+=("$1"); }
undone() {
  local i
  for i in "${!undos[@]}"; do [ "${undos[i]}" != "$1" ] || unset 'undos[i]'; done
}
run_undos() {
  local i idx=("${!undos[@]}")
  for ((i = ${#idx[@]} - 1; i >= 0; i--)); do eval "${undos[idx[i]]}" >/dev/null 2>&1 </dev/null || true; done
  undos=()
}
sandbox_stop() {
  local reports=
  run_undos
  if sandbox_own; then
    kill -INT -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    reports=$(find "$test_tmp" -maxdepth 1 -name 'sanitizer.*' -exec tail -n +1 {} + 2>/dev/null || true)
    [ -z "$reports" ] || printf "FAIL: sanitizer reports of the sandbox's programs:\n%s\n" "$reports"
  fi
  rm -rf -- "$test_tmp"
  [ -z "$reports" ] || exit 1
}

# Nothing of the device root $1 is left: no folder, mount or process
# running from it.
sandbox_gone() {
  [ ! -e "$1" ] && ! grep -qF -- "$1" /proc/self/mountinfo &&
    ! grep -lsF -- "$1" /proc/[0-9]*/cmdline >/dev/null
}
