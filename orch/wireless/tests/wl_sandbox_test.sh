#!/usr/bin/env bash
# The sandbox of scripts/run.sh brings the Wi-Fi up on the emulated radio:
# wl0 UP, one stand-in hostapd for wl0, Debian's hostapd_cli answering on
# the root's control folder, a WDS link made with cli, more access points
# beside it through applies and a storm of them; Ctrl-C leaves nothing of
# it behind.
# usage: wl_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

if ! sandbox_start; then fail "the sandbox did not come up"; fi

wl0_up() { "$root/in" ip -o link show wl0 2>/dev/null | grep -q ',UP'; }
within 60 wl0_up || fail "wl0 is not up"
hostapds() { "$root/in" ps -eo args | grep -c '^/sbin/hostapd ' || true; }
one_hostapd() { [ "$(hostapds)" = 1 ] && "$root/in" ps -eo args | grep -q '^/sbin/hostapd /var/hostapd.conf.wl0$'; }
within 60 one_hostapd || fail "not one hostapd for wl0: $("$root/in" ps -eo args | grep hostapd || true)"
status() { "$root/in" /usr/sbin/hostapd_cli -p "$root/var/run/hostapd" -i wl0 status 2>/dev/null | grep -q '^state=ENABLED$'; }
within 30 status || fail "hostapd_cli gets no status"
# Access points 1 and 2 off again however the test ends (a shared sandbox's
# next test expects wl0 alone), their security as read before the test,
# a push button's session ended by the apply.
ap_keys="wireless_ap-1:sec_mode wireless_ap-1:wpa_auth_type wireless_ap-1:wpa_radius_addr
  wireless_ap-1:wpa_radius_key wireless_ap-2:sec_mode wireless_ap-2:wep_key_type wireless_ap-2:wep_key_index
  wireless_ap-2:wep_key1"
# (No request empties the RADIUS server's address or secret: read empty,
# they stay as the test sets them, unused once the mode is back.)
declare -A was
back_keys=
for k in $ap_keys; do
  v=$("$root/get_config" "$k" 2>&1) || fail "get_config $k: $v"
  was[$k]=$(sed -n 2p <<<"$v")
  case $k:${was[$k]} in *:wpa_radius_addr: | *:wpa_radius_key:) ;; *) back_keys+=" $k" ;; esac
done
# (Each step tried however the one before it went; false when one failed.)
wl_back() {
  local k ok=0
  "$root/set_config" wireless_ap-1 enabled 0 >/dev/null || ok=1
  "$root/set_config" wireless_ap-2 enabled 0 >/dev/null || ok=1
  for k in $back_keys; do "$root/set_config" "${k%%:*}" "${k#*:}" "${was[$k]}" >/dev/null || ok=1; done
  "$root/cli" command wireless_core-0:apply >/dev/null || ok=1
  return $ok
}
undo wl_back

# A WDS link made with cli, given a peer and applied: wds0.1 on the radio,
# and in br0.1 once bridge_vlan-0's members name the link. Taken out of the
# bridge, stopped and deleted however the test ends (a second run on the
# same sandbox makes wireless_wds-0 again).
c() { "$root/cli" "$@" >/dev/null; }
# (Right after a start another client may hold the request lock a moment.)
bridge_members() {  # bridge_members addIface|delIface
  c command cfgmgr-0:begin_transaction bridge_vlan-0 && c set "bridge_vlan-0:$1" wireless_wds-0 &&
    c command cfgmgr-0:commit bridge_vlan-0 && c command cfgmgr-0:end_transaction bridge_vlan-0 &&
    c command bridge_vlan-0:apply && return 0
  "$root/cli" command cfgmgr-0:end_transaction bridge_vlan-0 >/dev/null 2>&1
  return 1
}
wds_back() {
  local ok=0
  within 30 bridge_members delIface || ok=1
  "$root/cli" command devmgr-0:stop_inst wireless_wds-0 >/dev/null 2>&1 || ok=1
  "$root/cli" command devmgr-0:delete_inst wireless_wds-0 >/dev/null 2>&1 || ok=1
  return $ok
}
undo wds_back
made=$("$root/cli" command devmgr-0:create_inst wireless_wds) || fail "create_inst wireless_wds: $made"
[ "$made" = "devmgr-0:create_inst.wireless_wds=wireless_wds-0" ] || fail "create_inst wireless_wds: $made"
c set wireless_wds-0:mac 00:11:22:33:44:01 && c set wireless_wds-0:enabled 1 &&
  c command cfgmgr-0:commit wireless_wds-0 && c command cfgmgr-0:end_transaction wireless_wds-0 &&
  c command devmgr-0:start_inst wireless_wds-0 && c command wireless_wds-0:apply || fail "the WDS link's requests"
wds_made() { "$root/in" ip -o link show wds0.1 >/dev/null 2>&1; }
within 60 wds_made || fail "no wds0.1: $("$root/in" ls /sys/class/net | tr '\n' ' ')"
within 30 bridge_members addIface || fail "bridge_vlan-0's requests"
in_bridge() { "$root/in" ip -o link show wds0.1 2>/dev/null | grep -q 'master br0.1'; }
within 60 in_bridge || fail "wds0.1 is not in br0.1: $("$root/in" ip -o link show wds0.1)"

# Access points 1 (WPA2 with a RADIUS server) and 2 (WEP) enabled beside
# the link and applied back to back, then a storm of applies and push
# buttons: each time every access point comes up, with one hostapd for each
# that has one (wl0, wl0.1), the link keeps wds0.1 and its peer line, the
# last apply is answered and the radio's tools fall quiet (no restart that
# no apply asked for).
q() { "$root/cli" query "$1" 2>/dev/null | sed -n "s/^$1=//p"; }
sc() { "$root/set_config" "$@" >/dev/null || fail "set_config $*"; }
hostapd_for() { "$root/in" ps -eo args | grep -c "^/sbin/hostapd /var/hostapd.conf.$1\$" || true; }
state() {
  echo "core $(q wireless_core-0:state); aps $(q wireless_ap-0:state) $(q wireless_ap-1:state)" \
    "$(q wireless_ap-2:state); link $(q wireless_wds-0:state) $(q wireless_wds-0:ifname);" \
    "hostapds $(hostapd_for wl0) $(hostapd_for wl0.1) $(hostapd_for wl0.2); wlan.conf: $(grep wds "$root/var/wlan.conf" || true)"
}
radio_up() {
  [ "$(q wireless_core-0:state)" = CORE_UP ] && [ "$(q wireless_ap-0:state)" = WL_IF_UP ] &&
    [ "$(q wireless_ap-1:state)" = WL_IF_UP ] && [ "$(q wireless_ap-2:state)" = WL_IF_UP ] &&
    [ "$(q wireless_wds-0:state)" = WL_IF_UP ] && [ "$(q wireless_wds-0:ifname)" = wds0.1 ] &&
    grep -qx 'wl0_wds=00:11:22:33:44:01 ' "$root/var/wlan.conf" && wl0_up
}
settled() {
  radio_up && [ "$(hostapd_for wl0)" = 1 ] && [ "$(hostapd_for wl0.1)" = 1 ] && [ "$(hostapd_for wl0.2)" = 0 ]
}
# Each apply asked (its time on this clock, which the call log of the
# radio's tools keeps too) takes the radio down ("wlconf IF down") and up
# again; each set-up starts with wireless_ap-0's "wlconf wl0 up" and lasts
# until the last "up" or "start" before the next "down". Applies asked
# while the radio is down share the next set-up. So a set-up answers an
# apply asked after the set-up before it started; but the core takes an
# apply in turn with the events already queued, so one asked while a
# set-up is on its way (after the one before that started) may be
# answered only by a follow-up, which then comes right after it: within
# that set-up's own length, twice its restart's (from the last "down"
# before it: the radio taken down, the children registering again; long
# on a loaded machine) and a margin after it started.
asked=$test_tmp/applies
apply() { date +%s.%N >>"$asked"; c command "$1"; }
setups() { awk -F'\t' '$2 == "wlconf" && $3 == "wl0" && $4 == "up" { print $1 }' "$root/var/log/wlconf.calls"; }
# unasked_in MARGIN APPLIES CALLS: the times of the set-ups since the first
# apply (one time a line in APPLIES) in the call log CALLS that no apply
# asked for.
unasked_in() {
  awk -F'\t' -v margin="$1" 'BEGIN { n = 0 }
    NR == FNR { req[nreq++] = $1; next }
    $2 != "wlconf" { next }
    $3 == "wl0" && $4 == "up" { s[n] = $1; e[n] = $1; r[n] = down == "" ? 0 : $1 - down; open = 1; n++; next }
    $4 == "down" { open = 0; down = $1; next }
    open && ($4 == "up" || $4 == "start") { e[n - 1] = $1 }
    END {
      for (i = 0; i < n; i++) {
        if (nreq == 0 || s[i] <= req[0]) continue
        fresh = late = 0
        for (j = 0; j < nreq; j++) {
          if ((i == 0 || req[j] > s[i - 1]) && req[j] < s[i]) fresh = 1
          else if (i > 0 && (i == 1 || req[j] > s[i - 2]) && req[j] <= s[i - 1]) late = 1
        }
        if (!fresh && !(late && s[i] - s[i - 1] <= e[i - 1] - s[i - 1] + 2 * r[i - 1] + margin)) print s[i]
      }
    }' "$2" "$3"
}
unasked() { unasked_in "$(awk -v k="$scale" 'BEGIN { print 4 * k }')" "$asked" "$root/var/log/wlconf.calls"; }
# The judge on made-up logs: applies at 10.0, 10.1 and 10.2 and a set-up
# at 11.0; a second one 19 s later is a restart nothing asked for, one
# right after the first (the apply at 10.2 came while it was on its way)
# answers a late apply.
selfcheck() {  # selfcheck WANTED CALLS...: unasked_in on these calls
  local d=$test_tmp/selfcheck got
  mkdir -p "$d"
  printf '%s\n' 10.0 10.1 10.2 >"$d/applies"
  printf '%s\n' "${@:2}" | tr ' ' '\t' >"$d/calls"
  got=$(unasked_in 4 "$d/applies" "$d/calls" | paste -sd' ')
  [ "$got" = "$1" ] || fail "the judge of set-ups gives '$got', not '$1', for: ${*:2}"
}
first="10.4 wlconf wl0 down|11.0 wlconf wl0 up|11.1 wlconf wl0 start|11.4 wlconf wl0.1 up|11.5 wlconf wl0.1 start"
IFS='|' read -ra first <<<"$first"
selfcheck 30.0 "${first[@]}" "29.5 wlconf wl0 down" "30.0 wlconf wl0 up" "30.1 wlconf wl0 start"
selfcheck "" "${first[@]}" "11.9 wlconf wl0 down" "12.6 wlconf wl0 up" "12.7 wlconf wl0 start"
# A set-up started after the last apply asked.
answered() { awk -v last="$(tail -n 1 "$asked")" '$1 > last { found = 1 } END { exit !found }' <(setups); }
# After applies: every access point comes up from a set-up that started
# after the last apply, and the radio falls quiet; a set-up after that must
# answer an apply (a late one of those asked) and the radio falls quiet
# after it.
quiet() {
  local i n u
  within 120 answered || fail "no set-up of the radio after the last apply: $(state)"
  for i in 1 2 3 4; do
    within 90 radio_up || fail "not every access point up after the applies: $(state)"
    u=$(unasked)
    [ -z "$u" ] || fail "the radio set up with no apply asking, at $(echo $u); applies at $(echo $(cat "$asked")): $(state)"
    n=$(wlconf_calls)
    if ! within 10 wlconf_grew "$n"; then
      ! "$root/in" ip -o link show wds0.2 >/dev/null 2>&1 || fail "a second link interface: $(state)"
      return 0
    fi
  done
  fail "the radio is set up again and again: $(state)"
}
sc wireless_ap-1 enabled 1 && sc wireless_ap-1 sec_mode wpa2 && sc wireless_ap-1 wpa_auth_type 1 &&
  sc wireless_ap-1 wpa_radius_addr 192.0.2.7 && sc wireless_ap-1 wpa_radius_key K
sc wireless_ap-2 enabled 1 && sc wireless_ap-2 sec_mode wep && sc wireless_ap-2 wep_key_type 1 &&
  sc wireless_ap-2 wep_key_index 1 && sc wireless_ap-2 wep_key1 Wk3yM
for k in wireless_ap-0:apply wireless_ap-1:apply wireless_ap-2:apply wireless_core-0:apply; do
  apply "$k" || fail "$k"
done
quiet
within 90 settled || fail "not one hostapd for each access point that has one: $(state)"

# The storm: 40 commands 0-300 ms apart, drawn from a seeded sequence (its
# seed printed, GW_WL_STORM_SEED repeats one).
seed=${GW_WL_STORM_SEED:-$(date +%s)}
echo "storm seed $seed"
RANDOM=$seed
storm=(wireless_core-0:apply wireless_ap-0:apply wireless_ap-1:apply wireless_core-0:wps_pbc wireless_wds-0:apply)
for _ in $(seq 40); do
  k=${storm[RANDOM % ${#storm[@]}]}
  case $k in
    # (208: no answer within the client's 10 s. The datagram is orch's,
    # which takes it in turn on a busy machine: asked, not refused.)
    *:apply)
      rc=0
      apply "$k" || rc=$?
      [ "$rc" = 0 ] || [ "$rc" = 208 ] || fail "$k in the storm (seed $seed)"
      ;;
    # (A push button may find the session busy: the storm goes on.)
    *) c command "$k" || true ;;
  esac
  sleep "0.$(printf '%03d' $((RANDOM % 301)))"
done
# The storm ends with an apply of the core, which ends a push button's
# session: left to time out, the session re-applies 130 s after the last
# push, which a quiet check stretched on a loaded machine would reach.
apply wireless_core-0:apply || fail "the storm's last apply (seed $seed)"
quiet
within 90 settled || fail "not one hostapd for each access point that has one (seed $seed): $(state)"

# Back as the other tests expect it: the link out of the bridge, stopped
# and deleted, access points 1 and 2 off with their security as before,
# the push button session ended by an apply of the core.
wds_back || fail "the WDS link's removal: $(state)"
undone wds_back
wl_back || fail "access points 1 and 2 back: $(state)"
undone wl_back
only_wl0() {
  [ "$(q wireless_ap-0:state)" = WL_IF_UP ] && [ "$(q wireless_ap-1:state)" = WL_IF_DOWN ] &&
    [ "$(hostapd_for wl0)" = 1 ] && [ "$(hostapd_for wl0.1)" = 0 ] && ! wds_made &&
    ! grep -q 00:11:22:33:44:01 "$root/var/wlan.conf"
}
within 120 only_wl0 || fail "not back to wl0 alone: $(state)"
! "$root/cli" query wireless_wds-0:state >/dev/null 2>&1 || fail "wireless_wds-0 is still there"
for k in $back_keys; do
  v=$("$root/get_config" "$k" 2>&1) || fail "get_config $k: $v"
  [ "$(sed -n 2p <<<"$v")" = "${was[$k]}" ] || fail "$k is not back: $v"
done

# A shared sandbox's stop is checked where it ends.
if sandbox_own; then
  kill -INT -- "-$pid"
  said() { grep -q "^Sandbox stopped: .*$root is removed.$" "$log"; }
  # run.sh gives each of four processes 5 s before SIGKILL, then ends the
  # box and removes the root: 30 s was too short on a busy machine.
  within 60 said || fail "no line saying the sandbox stopped"
  within 30 sandbox_gone "$root" || fail "something of $root is left"
fi
echo "PASS"
