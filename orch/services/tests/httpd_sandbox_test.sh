#!/usr/bin/env bash
# The gateway's web server under a LAN host that opens a few hundred idle
# connections to it and opens new ones as they end: the web server's
# processes stay within its cap and another LAN host still gets the page;
# the same from several addresses: the processes stay within the cap of all
# connections; from one address, the idle connections beyond the cap of one
# client are closed at once; then a few idle connections (all of them
# served, none refused) each end within the wait for a request head.
# usage: httpd_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

sandbox_start || fail "the sandbox did not come up"
mapfile -t addrs < <(seq -f 192.168.1.%g 234 241)  # more of lanhost2's
cleanup() {
  [ -z "${attack:-}" ] || kill "$attack" 2>/dev/null || true
  for a in 192.168.1.242 "${addrs[@]}"; do "$root/in" lanhost2 ip addr del "$a/24" dev eth0 2>/dev/null || true; done
  "$root/in" lanhost3 ip addr del 192.168.1.243/24 dev eth0 2>/dev/null || true
}
trap 'cleanup; sandbox_stop' EXIT
for a in 192.168.1.242 "${addrs[@]}"; do "$root/in" lanhost2 ip addr add "$a/24" dev eth0; done
"$root/in" lanhost3 ip addr add 192.168.1.243/24 dev eth0
page_ok() { [ "$("$root/in" lanhost3 curl -s -m 5 http://192.168.1.1/)" = "$(cat "$root/webs/index.html")" ]; }
within 60 page_ok || fail "lanhost3 does not get the page before the test"

# The web server's processes in the gateway: the wrapper's and busybox's
# (each named httpd in its arguments).
httpd_procs() { "$root/in" ps -e -o args= | awk '{ n = split($1, p, "/") } p[n] == "httpd" { c++ } END { print c + 0 }'; }
# The wait for a head is 5 s; a loaded machine may start a child late.
bound=$(awk -v k="$scale" 'BEGIN { printf "%d", 5 + 3 * k }')
# (Run only in a subshell, `&` or `$(...)`: the subshell becomes the host's
# process, so that a kill of it at the test's end ends the connections too.)
idle() {  # idle ARGS...: idle_conns.py's line from lanhost2
  exec "$root/in" lanhost2 /usr/bin/python3 "$src/orch/services/tests/idle_conns.py" "$@"
}
# flood SECONDS [SOURCE...]: lanhost2 keeps 300 idle connections to the
# gateway for SECONDS, from its SOURCE addresses if given, while lanhost3 asks
# for the page; sets most (httpd processes seen) and served (pages got).
flood() {
  idle 192.168.1.1 300 "$@" >"$test_tmp/attack.out" 2>&1 &
  attack=$!
  most=0 served=0
  while kill -0 "$attack" 2>/dev/null; do
    n=$(httpd_procs)
    [ "$n" -le "$most" ] || most=$n
    ! page_ok || served=$((served + 1))
  done
  wait "$attack" || fail "the idle connections: $(cat "$test_tmp/attack.out")"
  attack=
  echo "httpd processes at most: $most; pages served: $served; $(cat "$test_tmp/attack.out")"
}
flood "$((bound + 10))"
# 32 connections served at once and the listener.
[ "$most" -le 33 ] || fail "$most httpd processes under 300 idle connections"
[ "$served" -gt 0 ] || fail "lanhost3 got no page during the idle connections"
page_ok || fail "lanhost3 does not get the page after the idle connections"

# From eight addresses the caps of the clients together exceed the cap of
# all connections, which then bounds the processes (lanhost3 may be kept out
# while they are all taken).
flood "$bound" "${addrs[@]}"
[ "$most" -le 33 ] || fail "$most httpd processes under 300 idle connections from eight addresses"
quiet() { [ "$(httpd_procs)" -le 1 ]; }
within 30 quiet || fail "$(httpd_procs) httpd processes after the idle connections ended"
page_ok || fail "lanhost3 does not get the page after the idle connections from eight addresses"

# Twelve idle connections from one address at once: eight are served, each
# held for the wait for a head, and the other four closed at once (within
# half that wait).
out=$(idle --once 192.168.1.1 12 "$((bound + 5))" 192.168.1.242) || fail "twelve idle connections: $out"
echo "twelve idle connections from one address: $out"
read -r _ _ _ ended _ after <<<"$out" || fail "no result of the twelve idle connections"
[ "$ended" -eq 12 ] || fail "the gateway ended $ended of twelve idle connections"
at_once=$(awk '{ for (i = 1; i <= NF; i++) c += $i < 2.5 } END { print c + 0 }' <<<"$after")
[ "$at_once" -eq 4 ] || fail "$at_once of twelve idle connections from one address closed at once"

# A flood's client also counts connections its kernel holds that the
# gateway's never took up (the listen queue overflowed); four idle ones are
# all taken up, and each must end.
out=$(idle 192.168.1.1 4 "$((bound + 5))") || fail "four idle connections: $out"
read -r _ longest _ ended <<<"$out" || fail "no result of the four idle connections"
echo "four idle connections: $out"
awk -v l="$longest" -v b="$bound" 'BEGIN { exit !(l <= b) }' || fail "an idle connection was held $longest s (allowed $bound)"
[ "$ended" -ge 4 ] || fail "the gateway ended $ended of four idle connections"
echo PASS
