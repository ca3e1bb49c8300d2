#!/usr/bin/env bash
# Builds everything once with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan (the fuzz targets are linked with
# libFuzzer in the same build). Then three things run side by side: every
# test (CTest, two jobs per core), scripts/kguest (it builds the kernel
# modules against Debian's headers and runs them in a qemu guest, then boots
# the bed once for every test labelled "bed"; GW_KGUEST=0 leaves it out),
# and the fuzzers, each for GW_FUZZ_SECONDS (default 10): one at a time at
# idle priority, on what CPU the other two leave, until it has had its
# seconds of CPU (one per core once one of the two has ended), and one per
# core at normal priority once both have ended.
# The tests mostly wait on timers and processes (with one job per core the
# cores were idle about three quarters of the time), and the guest's
# emulated CPUs take what they leave: side by side the two take well under
# the sum of their times. The fuzzers' and the guest's output follows the
# tests'. The last line gives the seconds of each phase and of the whole
# run, also when one failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'EOF_USAGE'
usage: bash scripts/test.sh [--help]

Installs the Debian packages it needs, builds everything once with clang,
AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/, then runs
side by side: every test (CTest), the kernel modules and the bed in a qemu
guest (scripts/kguest), and the fuzzers. About 25 minutes on eight idle
cores, 45 or more on two busy ones; the first run also downloads a Debian
kernel image and busybox-static for the guest. The last line gives the
seconds of each phase; the exit status is 0 only when every phase passed.

Settings (environment):
  GW_KGUEST=0           leave the guest out (a machine without Debian's archive)
  GW_TEST_JOBS=N        tests run at once (default: two per core, as they mostly wait)
  GW_TEST_TIME_SCALE=N  stretch every test deadline N times (default: from the load)
  GW_KGUEST_SCALE=N     the same for the guest (default: twice the tests')
  GW_FUZZ_SECONDS=N     seconds of CPU for each fuzzer (default 10)

One test, after a first run has built build-asan/:
  cmake --build build-asan && (cd build-asan && ctest -R '^NAME$' --output-on-failure)
EOF_USAGE
}
case ${1:-} in
  "") ;;
  -h | --help) usage; exit 0 ;;
  *) echo "test.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
esac
cd "$top"
# Every process the run starts, also one that left its session (a sandbox's
# run.sh), carries this mark in its environment, so that an exit of any kind
# can end what is left of it.
export GW_TEST_RUN="$$.$(date +%s%N)"
jobs=$(nproc)
test_jobs=${GW_TEST_JOBS:-$((2 * jobs))}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

order=(packages configure build fuzz "unit tests" guest)
declare -A took=()
status=0
side_note=""
print_phases() {
  local line="" p
  for p in "${order[@]}"; do
    line+="${line:+, }$p ${took[$p]:--}"
  done
  echo "phases: $line; total ${SECONDS}s$side_note"
}
# kill_tree PID: PID and every process under it get SIGTERM.
kill_tree() {
  local c
  for c in $(pgrep -P "$1"); do
    kill_tree "$c"
  done
  kill -TERM "$1" 2>/dev/null
}
# scan_marked: sets left to the processes other than this script that carry
# the run's mark (those of the scan itself, gone once it has ended, are
# left out).
scan_marked() {
  local p
  left=
  for p in $(grep -lsz "^GW_TEST_RUN=$GW_TEST_RUN\$" /proc/[0-9]*/environ 2>/dev/null |
    sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'); do
    [ "$p" != $$ ] && kill -0 "$p" 2>/dev/null && left+="$p "
  done
  return 0
}
# ends_left: ends what the run started that is still there: the shared
# sandbox by its own stop (ctest's fixture never stops it when ctest is
# killed), then every marked process, a sandbox's run.sh first by the
# Ctrl-C it stops cleanly on (it removes its box and root), and whatever
# is left after a minute by SIGKILL.
ends_left() {
  local p s stat n=0 left
  if [ -s build-asan/shared-sandbox/state ]; then
    GW_SHARED_SANDBOX=$top/build-asan/shared-sandbox/state timeout 120 \
      bash orch/core/tests/sandbox_shared_test.sh stop "$top" "$top/build-asan/bin" >/dev/null 2>&1
  fi
  scan_marked
  [ -n "$left" ] || return 0
  local -A sid=()
  for p in $left; do
    read -ra stat <"/proc/$p/stat" 2>/dev/null && sid[$p]=${stat[5]}
  done
  for p in "${!sid[@]}"; do
    s=${sid[$p]}
    if [ "$s" = "$p" ]; then
      # a session leader (run.sh started with setsid) gets its Ctrl-C
      kill -INT -- "-$p" 2>/dev/null
    elif [ -z "${sid[$s]:-}" ]; then
      kill -TERM "$p" 2>/dev/null  # in no marked session: on its own
    fi
  done
  while scan_marked && [ -n "$left" ] && [ $n -lt 60 ]; do
    sleep 1
    n=$((n + 1))
  done
  [ -z "$left" ] || kill -KILL $left 2>/dev/null
  echo "test.sh: ended what the run had left running"
}
# On the way out (also on an interrupt, a SIGTERM or a failed step) a phase
# still running is ended and its output so far shown, and nothing the run
# started is left running.
on_exit() {
  local name
  trap '' INT TERM
  [ -z "${phase_pid:-}" ] || kill_tree "$phase_pid"
  for name in "${!side_pid[@]}"; do
    if [ -z "${shown[$name]:-}" ]; then
      kill_tree "${side_pid[$name]}"
      echo "---- $name (cut off) ----"
      cat "build-asan/${name// /-}.log"
    fi
  done
  ends_left
  print_phases
}
declare -A side_pid=() shown=()
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# phase NAME COMMAND...: runs COMMAND and notes its seconds; a failure
# makes the script fail at its end.
phase() {
  local name=$1 start=$SECONDS rc
  shift
  # In the background, so that a signal's trap runs at once rather than
  # when the command ends.
  "$@" &
  phase_pid=$!
  wait "$phase_pid"
  rc=$?
  phase_pid=
  took[$name]="$((SECONDS - start))s"
  if [ $rc -ne 0 ]; then
    took[$name]+=" (failed)"
    status=1
  fi
  return $rc
}

configure() {
  # One compiler per build folder: a cache made with another starts afresh.
  if [ -f build-asan/CMakeCache.txt ] &&
     ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build-asan/CMakeCache.txt; then
    rm -rf build-asan/CMakeCache.txt build-asan/CMakeFiles
  fi
  cmake -S . -B build-asan -G Ninja -DGW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DGW_FUZZ_SECONDS="${GW_FUZZ_SECONDS:-10}" >/dev/null
}
build() { cmake --build build-asan -j"$jobs"; }
# The fuzzers run from a queue, each by a CTest of its worker's own folder
# (build-asan/fuzzing/wN) so that their records do not mix with the tests'
# CTest beside them. While the tests and the guest run, one worker runs them
# one at a time at idle priority, on what CPU the other two leave: each for
# as long as it takes to get its seconds of CPU and one more (its start),
# when its stop file ends the run as its time would. Once one of the two has
# ended, every core has a worker, at idle priority while the other runs;
# once both have ended, the fuzzers running go on at normal priority and the
# next ones run at normal priority for their seconds. At idle priority an
# input may take minutes before it counts as hung, and a run ends after
# fuzz_cap seconds whatever CPU it got: a fuzzer that got less than its
# seconds and one more runs again at normal priority at the end, for the
# seconds it was short (at most its own), on the corpus its first run grew.
# None fuzzes for less than its time.
fuzzdir=$top/build-asan/fuzzing
unset GW_FUZZ_RUN_SECONDS  # a rerun's own, never the whole run's
fuzz_idle=(chrt --idle 0)
fuzz_raise=(chrt -a --other -p 0)
fuzz_seconds=${GW_FUZZ_SECONDS:-10}
fuzz_cap=900
fuzz_hz=$(getconf CLK_TCK)
# fuzz_next LIST: LIST's next line number, none when it is used up.
fuzz_next() {
  local fd n
  exec {fd}>>"$fuzzdir/next.lock"
  flock "$fd"
  n=$(($(cat "$1.next" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$1.next"
  exec {fd}>&-
  [ "$n" -le "$(wc -l <"$1")" ] && echo "$n"
}
# fuzz_folder DIR: a CTest folder that holds the build's tests.
fuzz_folder() {
  mkdir -p "$1"
  echo "subdirs(\"$top/build-asan\")" >"$1/CTestTestfile.cmake"
}
# fuzz_idle_run NAME: runs the fuzzer NAME at idle priority by a CTest of
# the current folder, as said above; its output in the file out. Looks at
# it twice a second (a read that times out, not a process). Its CPU counts
# the programs it ran and waited for.
fuzz_idle_run() {
  local name=$1 c pid= tick f comm raised=0 limit=$(((fuzz_seconds + 1) * fuzz_hz))
  rm -f stop
  exec {tick}<> <(:)
  env GW_FUZZ_RUN_SECONDS="$fuzz_cap" GW_FUZZ_TIMEOUT=300 GW_FUZZ_STOP_FILE="$PWD/stop" "${fuzz_idle[@]}" \
    ctest -R "^$name\$" --output-on-failure >out 2>&1 {tick}>&- &
  c=$!
  while kill -0 "$c" 2>/dev/null; do
    read -rt 0.5 -u "$tick" f || true
    # ctest's one child: the test's shell, which becomes the fuzzer.
    [ -n "$pid" ] || pid=$(pgrep -P "$c" | head -n 1)
    [ -n "$pid" ] && read -r comm <"/proc/$pid/comm" 2>/dev/null && [ "$comm" = "${name:0:15}" ] || continue
    if [ $raised = 0 ] && [ -e "$fuzzdir/all" ]; then
      "${fuzz_raise[@]}" "$pid" >/dev/null 2>&1
      "${fuzz_raise[@]}" "$c" >/dev/null 2>&1
      raised=1
    fi
    read -ra f <"/proc/$pid/stat" 2>/dev/null || continue
    if [ $((f[13] + f[14] + f[15] + f[16])) -ge "$limit" ]; then
      echo stop >stop
      break
    fi
  done
  wait "$c"
  exec {tick}>&-
}
# fuzz_worker N LIST: each line of LIST is a fuzzer's name and, for a
# rerun, the seconds it runs.
fuzz_worker() {
  local dir=$fuzzdir/w$1 list=$2 i name secs out cpu short idle
  fuzz_folder "$dir"
  while i=$(fuzz_next "$list"); do
    read -r name secs < <(sed -n "${i}p" "$list")
    idle=1
    [ -e "$fuzzdir/all" ] && idle=0
    rm -f "$dir/out"
    if [ $idle = 1 ] && [ -z "$secs" ]; then
      { TIMEFORMAT='%U %S'; time (cd "$dir" && fuzz_idle_run "$name" 2>/dev/null); } 2>"$dir/cpu"
    else
      idle=0
      { TIMEFORMAT='%U %S'; time (cd "$dir" && env ${secs:+GW_FUZZ_RUN_SECONDS="$secs"} \
        ctest -R "^$name\$" --output-on-failure >out 2>&1); } 2>"$dir/cpu"
    fi
    out=$(cat "$dir/out" 2>/dev/null)
    # Its CPU, and the whole seconds it was short of its time (rounded up).
    read -r cpu short < <(tail -n 1 "$dir/cpu" | awk -v s="$fuzz_seconds" '{ c = $1 + $2; d = s + 1 - c
      d = d > s ? s : d; printf "%.1f %d\n", c, (d > 0 ? int(d + 0.999) : 0) }')
    echo "$name" >>"$list.done"
    if ! grep -q '^100% tests passed, 0 tests failed out of 1$' <<<"$out"; then
      printf '%s\n' "$out"
      echo "$name" >>"$fuzzdir/failed"
    elif [ $idle = 1 ] && [ "$short" -gt 0 ]; then
      echo "$name: ${cpu} s of CPU at idle priority within ${fuzz_cap} s, ${short} s more at normal priority"
      echo "$name $short" >>"$fuzzdir/again"
    else
      echo "$(grep -o "$name .*Passed.*" <<<"$out") (${cpu} s of CPU$([ $idle = 1 ] && echo ", idle priority first"))"
    fi
  done
}
# (fuzzdir is made afresh before the phase starts, so that the markers the
# other two leave there are never lost.)
fuzz() {
  local w
  fuzz_folder "$fuzzdir/w0"
  (cd "$fuzzdir/w0" && ctest -N -L '^fuzz$') >"$fuzzdir/listing" || return 1
  sed -n 's/^ *Test *#[0-9]*: //p' "$fuzzdir/listing" >"$fuzzdir/list"
  [ -s "$fuzzdir/list" ] || { echo "no fuzzer listed"; return 1; }
  echo "$(wc -l <"$fuzzdir/list") fuzzers"
  if ! "${fuzz_idle[@]}" true 2>/dev/null; then
    fuzz_idle=(nice -n 19)
    fuzz_raise=(renice -n 0 -p)
  fi
  # Raising a process again needs root (or CAP_SYS_NICE): without, the
  # fuzzer that the tests' end finds at idle priority finishes there.
  "${fuzz_idle[@]}" bash -c "${fuzz_raise[*]} \$\$" >/dev/null 2>&1 ||
    echo "a fuzzer at idle priority cannot be raised here"
  fuzz_worker 1 "$fuzzdir/list" &
  while [ ! -e "$fuzzdir/one-ended" ] && kill -0 $! 2>/dev/null; do sleep 1; done
  for ((w = 2; w <= jobs; w++)); do
    fuzz_worker "$w" "$fuzzdir/list" &
  done
  wait
  if [ -s "$fuzzdir/again" ]; then
    while [ ! -e "$fuzzdir/all" ]; do sleep 1; done
    for ((w = 1; w <= jobs; w++)); do
      fuzz_worker "$w" "$fuzzdir/again" &
    done
    wait
  fi
  if [ -e "$fuzzdir/failed" ]; then
    echo "fuzzers failed: $(echo $(cat "$fuzzdir/failed"))"
    return 1
  fi
  # A worker cut off on its way would leave fuzzers unrun.
  if [ "$(sort -u "$fuzzdir/list.done" 2>/dev/null | wc -l)" != "$(wc -l <"$fuzzdir/list")" ]; then
    echo "fuzzers that did not run: $(echo $(sort "$fuzzdir/list" | comm -23 - <(sort -u "$fuzzdir/list.done" 2>/dev/null)))"
    return 1
  fi
  echo "every fuzzer passed ($(wc -l <"$fuzzdir/list") fuzzers; $(cat "$fuzzdir/again" 2>/dev/null | wc -l) made up their seconds at normal priority)"
}
# The deadlines of the tests stretch with the load per core they will meet
# (GW_TEST_TIME_SCALE, at most 4), so that they slow down rather than fail:
# the machine's load before the run (other work; read before the build,
# whose own load would hide it) and what the run itself adds while the
# tests run, one load per test job and, with the guest beside them, one
# per core for its emulated CPUs (eight idle cores held a load of 22 to 26
# with both). The guest's emulated CPUs share the cores with the unit
# tests and the fuzzers, which makes a bed test two to three times slower
# than alone: its deadlines (GW_KGUEST_SCALE) are twice the tests', at most
# 4 unless the tests' own is more. A scale given is kept.
outside_load=$(cut -d' ' -f1 /proc/loadavg)
guest_on=${GW_KGUEST:-1}
time_scale() {
  local own=$test_jobs
  [ "$guest_on" = 0 ] || own=$((own + jobs))
  awk -v n="$jobs" -v l="$outside_load" -v own="$own" \
    'BEGIN { s = int((l + own) / n / 2 + 0.5); print (s < 1 ? 1 : (s > 4 ? 4 : s)) }'
}
unit() {
  (cd build-asan && ctest -j"$test_jobs" --output-on-failure -LE '^(bed|fuzz)$')
}
guest() {
  local rc=0
  bash scripts/kguest modules || rc=1
  bash scripts/kguest bed || rc=1
  touch "$fuzzdir/one-ended" 2>/dev/null
  return $rc
}

# side NAME COMMAND...: phase NAME in the background, its output kept in
# build-asan/NAME.log until show prints it.
side() {
  local name=$1 log="build-asan/${1// /-}.log"
  shift
  rm -f "$log.took"
  { phase "$name" "$@"; echo "${took[$name]}" >"$log.took"; } >"$log" 2>&1 &
  side_pid[$name]=$!
}
show() {
  local name=$1 log="build-asan/${1// /-}.log"
  wait "${side_pid[$name]}" 2>/dev/null
  shown[$name]=1
  echo "---- $name ----"
  cat "$log"
  took[$name]=$(cat "$log.took" 2>/dev/null || echo "? (failed)")
  case ${took[$name]} in *failed*) status=1 ;; esac
}

phase packages bash scripts/deps.sh || exit 1
phase configure configure || exit 1
phase build build || exit 1
export GW_TEST_TIME_SCALE=${GW_TEST_TIME_SCALE:-$(time_scale)}
export GW_KGUEST_SCALE=${GW_KGUEST_SCALE:-$(awk -v s="$GW_TEST_TIME_SCALE" \
  'BEGIN { g = 2 * s; print (g <= 4 ? g : (s > 4 ? s : 4)) }')}
echo "deadlines scaled by $GW_TEST_TIME_SCALE for the tests and by $GW_KGUEST_SCALE for the guest"
rm -rf "$fuzzdir"
mkdir -p "$fuzzdir"
side fuzz fuzz
side_note=" (fuzz and unit tests side by side)"
if [ "$guest_on" != 0 ]; then
  side guest guest
  side_note=" (fuzz, unit tests and guest side by side)"
fi
phase "unit tests" unit
touch "$fuzzdir/one-ended"
[ "$guest_on" = 0 ] || wait "${side_pid[guest]}"
touch "$fuzzdir/all"
show fuzz
[ "$guest_on" = 0 ] || show guest
exit $status
