#!/bin/sh
# The system's iptables, in a network namespace of its own, loads the weburl
# extension: "-m weburl" is known and takes no options.
set -eu
ext_dir=$1
sys_dir=$(pkg-config --variable=xtlibdir xtables)
export XTABLES_LIBDIR="$ext_dir:$sys_dir"
passed=0
failed=0
check() {
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $*"; fi
}
help_lists_match() {
  unshare -n iptables -m tcp -p tcp -m weburl -h 2>&1 | grep -q "weburl match options: none"
}
option_refused() {
  ! unshare -n iptables -t filter -A FORWARD -m tcp -p tcp -m weburl --url x -j REJECT 2>/dev/null
}
check help_lists_match
check option_refused
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
