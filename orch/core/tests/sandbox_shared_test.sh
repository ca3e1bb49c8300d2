#!/usr/bin/env bash
# The sandbox of scripts/run.sh that several tests share (ctest's fixture
# shared_sandbox): "start" brings it up and leaves it running, its output's
# path and process in the file $GW_SHARED_SANDBOX; "stop" ends it with a
# Ctrl-C and checks that run.sh says so and leaves nothing behind.
# usage: sandbox_shared_test.sh start|stop SOURCE_DIR BIN_DIR [RUN.SH ARG]...
set -euo pipefail
what=$1 src=$2 bin=$3
run_args=("${@:4}")
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
state=${GW_SHARED_SANDBOX:?}
unset GW_SHARED_SANDBOX
. "$src/scripts/sandbox_lib.sh"
trap 'rm -rf -- "$test_tmp"' EXIT
dir=$(dirname "$state")
fail() { echo "FAIL: $*"; [ -f "$dir/run.out" ] && cat "$dir/run.out"; exit 1; }

stop() {
  local log pid root
  [ -s "$state" ] || return 0
  read -r log pid <"$state"
  rm -f "$state"
  root=$(sandbox_root "$log")
  kill -INT -- "-$pid" 2>/dev/null || return 0
  said() { grep -q "^Sandbox stopped: .*$root is removed.$" "$log"; }
  # run.sh gives each of four processes 5 s before SIGKILL, then ends the
  # box and removes the root.
  within 60 said || fail "no line saying the sandbox stopped"
  within 30 sandbox_gone "$root" || fail "something of $root is left"
}

case $what in
  start)
    stop  # one an interrupted run left
    mkdir -p "$dir"
    export GW_KEEP_DIR=$dir
    # Detached from ctest's pipes, so that this test ends while it runs; a
    # background job would start with SIGINT ignored.
    GW_BIN=$bin setsid env --default-signal=INT bash "$src/scripts/run.sh" "${run_args[@]}" >"$dir/run.out" 2>&1 </dev/null &
    echo "$dir/run.out $!" >"$state"
    sandbox_up "$dir/run.out" "$!" || fail "the shared sandbox did not come up"
    ;;
  stop) stop ;;
  *) fail "start or stop, not $what" ;;
esac
echo PASS
