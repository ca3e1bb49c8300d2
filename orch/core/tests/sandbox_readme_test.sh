#!/usr/bin/env bash
# The sandbox of scripts/run.sh as a new user meets it:
#   - a factory boot prints no error line but the expected ones below (each
#     the gateway's own: a part not built yet, erased flash, a first clearing);
#   - the hosts' processes are not the gateway's (`in ps -e`);
#   - `in` and run.sh answer --help and refuse a word that is no host or
#     program;
#   - the README's first session, run line by line as printed.
# usage: sandbox_readme_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }
# within SECS COMMAND..., its tries ended by the clock too (SECS times the
# scale): `within` counts its pauses only, and a command of a host costs
# seconds on a busy machine, so the tries of a check that never holds
# would outlast the test's own time-out and end it without a word.
late=0
until_clock() {  # deadline command...
  if [ "$SECONDS" -ge "$1" ]; then late=1; return 0; fi
  shift
  "$@"
}
within_clock() {
  local secs=$1 deadline
  shift
  deadline=$(awk -v now="$SECONDS" -v s="$secs" -v k="$scale" 'BEGIN { printf "%d", now + s * k }')
  late=0
  within "$secs" until_clock "$deadline" "$@" && [ "$late" = 0 ]
}

# run.sh's usage needs no root folder, build or namespace.
help=$(bash "$src/scripts/run.sh" --help) || fail "run.sh --help exits $?"
[[ $help == "usage: run.sh "* ]] || fail "run.sh --help: $help"

sandbox_start || fail "the sandbox did not come up"

# The factory boot, once the WAN is up and the radio module's timer ran.
settled() {
  [ "$("$root/cli" query wan-0:ConnectionStatus 2>/dev/null)" = "wan-0:ConnectionStatus=Connected" ] &&
    # (a wireless line's colour ends after its line break, so the next
    # line may begin with the end of a colour)
    sed 's/\x1b\[[0-9;]*m//g' "$root/var/log/orch.out" | grep -q '^QTN HOST time expired'
}
within_clock 120 settled || fail "the factory boot did not settle: $("$root/cli" query wan-0:ConnectionStatus 2>&1)"
# orch.out: every line but the commands orch echoes (and their timings).
expected_out="ASD Header Magic is invalid: FFFFFFFF
VerifyHeader error!
AsdExtractConfig() failed.ASD Header Magic is invalid: FFFFFFFF
Header Mismatch! Couldnt find CFG in Flash ffffffff
getenv(calstate); failed
getenv(TELNET_ENABLED); failed
getenv(UPC); failed
/dev/bcmxtmcfg0opened:N
bridge br0.1 doesn't exist; can't delete it
iptables: No chain/target/match by that name.
Try \`iptables -h' or 'iptables --help' for more information.
DFS mode=2
fcc_reg=0
MIMO 2x2TX_ANT:3
QUELMAR:loading wl module..
QUELMAR:loaded wl module.
QUELMAR:loaded wl module, success.
HOSTAPD Enters EVT_BRIDGE_IFACE_ADDED
[Tapshare] Config share scan started [regular]
[Tapshare] Config share scan completed [regular]
QTN HOST time expired
EthNetlibCheckLinkState LOG: dev=ethN ...
SIOCADDRT: File exists
RTNETLINK answers: No such process
--Captive Portal State = WAN_DOWN
--Captive Portal State = DSL_DOWN
--Captive Portal State = NORMAL
Error: Cannot delete qdisc with handle of zero."
# The colours orch's wireless lines carry are not part of the text, nor
# the descriptor number the xtm driver's open prints, nor iptables' version,
# nor the port, link state and speed of the first Ethernet poll.
unexpected=$(sed -e 's/\x1b\[[0-9;]*m//g' -e 's/ *: .* <<--- [^ ]*$//' -e '/^$/d' \
  -e 's/^\(\/dev\/bcmxtmcfg0opened:\)[0-9]*$/\1N/' -e 's/^\(EthNetlibCheckLinkState LOG: dev=eth\)[0-9]* .*/\1N .../' -e 's/^iptables v[^:]*: /iptables: /' "$root/var/log/orch.out" |
  grep -vxF -e "$expected_out" || true)
[ -z "$unexpected" ] || fail "orch.out of the factory boot has unexpected lines:
$unexpected"
# The logger: its error lines (levels err and above).
expected_log="Couldn't find manager:eth
Invalid destination module eth-0
Couldn't find manager:wan_vlan
Invalid destination module wan_vlan-0
CORE_DHCPS: Can't open dnsmasq lease file.
cannot get ifflags of br0.1!
cannot set netmask of br0.1!
cannot del default route!
Can't open event conf file
IP RELASED received from lan-0. Doing nothing!!!"
errors=$("$root/cli" query logger-0:getlog 100 | sed -n 's/.*(local1)\(err\|crit\|alert\|emerg\)\t://p')
[ -n "$errors" ] || fail "no error lines in the log: the filter missed them"
unexpected=$(grep -vxF -e "$expected_log" <<<"$errors" || true)
[ -z "$unexpected" ] || fail "the factory boot logged unexpected errors:
$unexpected"
# upnp-0 runs the fake miniupnpd (platform/miniupnpd) on the LAN address.
upnp_runs() { grep -qP '\tstart\tupnp-0\tminiupnpd\t' "$root/var/log/pc.log"; }
within 30 upnp_runs || fail "upnp-0 did not start miniupnpd"

# A browser in a LAN host reaches the web UI's httpd on the LAN address.
"$root/in" lanhost0 ip addr add 192.168.1.250/24 dev eth0 || fail "lanhost0's address"
lan_page() { [ "$("$root/in" lanhost0 curl -s -m 5 http://192.168.1.1/)" = "$(cat "$root/webs/index.html")" ]; }
within_clock 60 lan_page || fail "lanhost0 does not get /webs/index.html from http://192.168.1.1/"

# Each host has processes of its own, which the gateway does not see.
comms() { "$root/in" "$@" ps -e -o comm= | sort -u | tr '\n' ' '; }
# One look each: every `in` costs seconds on a busy machine.
isp_comms=$(comms isp) lan_comms=$(comms lanhost1)
gw_args=$("$root/in" ps -e -o args=)
gw_comms=$(awk '{ print $1 }' <<<"$gw_args" | sed 's|.*/||' | sort -u | tr '\n' ' ')
case " $isp_comms " in *" dnsmasq "*) ;; *) fail "the provider's dnsmasq is not in isp: $isp_comms" ;; esac
case " $gw_comms " in
  *" orch "*) ;;
  *) fail "orch is not in the gateway: $gw_comms" ;;
esac
# The gateway runs dnsmasq of its own (DHCP server, DNS proxy), never the
# provider's.
! grep -q 'isp-dnsmasq' <<<"$gw_args" || fail "the gateway lists the provider's dnsmasq: $gw_args"
case " $isp_comms " in *" orch "*) fail "the provider lists orch" ;; esac
[ "$lan_comms" = "nsbox ps " ] || fail "lanhost1's processes: $lan_comms"

# The wrapper's usage, and a word that names no host and no program.
[[ $("$root/in" --help) == "usage: in "* ]] || fail "in --help"
rc=0
out=$("$root/in" lanhost9 ip addr 2>&1) || rc=$?
[ "$rc" = 2 ] && [[ $out == "in: lanhost9 names no host and no program"* ]] || fail "in lanhost9: $rc $out"

# The README's first session: "# COMMAND" lines and the output printed
# under each ("..." ends what is checked); a command with printed output is
# repeated until it gives it (the WAN and hostapd take their time, orch its
# restart), one without is run once and must succeed.
session=$(awk '/^A first session/ { on = 1; next }
  on && /^    / { seen = 1; print substr($0, 5); next }
  on && seen && /^[^ ]/ { exit }' "$src/README.md")
[ -n "$session" ] || fail "no first session in the README"
strip() { sed -E 's/[[:space:]]{2,}# .*$//'; }
matches() {  # output $1 against the expected lines $2
  local -a got want
  mapfile -t got <<<"$1"
  mapfile -t want <<<"$2"
  local i
  for i in "${!want[@]}"; do
    [ "${want[$i]}" = ... ] && return 0
    [ "${got[$i]:-}" = "${want[$i]}" ] || return 1
  done
  [ "${#got[@]}" = "${#want[@]}" ]
}
out_of() { (cd "$root" && bash -c "$1" 2>&1); }
gives() { out=$(out_of "$1") && matches "$out" "$2"; }
run_line() {  # command $1, expected output $2
  local cmd=$1 want=$2
  case $cmd in
    "bash scripts/run.sh") return 0 ;;  # started above
    "cd /tmp/gateway.XXXXXX") return 0 ;;  # each line runs in the root
  esac
  # A new user's first page: the provider's, by name through the gateway.
  [[ $cmd != *"curl "*"http://www.isp.test/"* || $want != *"www.isp.test"* ]] || fetched=1
  if [ -z "$want" ]; then
    out=$(out_of "$cmd") || fail "'$cmd' failed: $out"
    # The old orch may still answer a while: the next lines are for the new.
    if [[ $cmd == "./in reboot"* ]]; then
      again() { grep -q '^Gateway running again: ' "$log"; }
      within 120 again || fail "no line when orch answered after the reboot"
    fi
    return 0
  fi
  within_clock 120 gives "$cmd" "$want" || fail "'$cmd' gave:
$out
instead of:
$want"
}
cmd= want= ran=0 fetched=0
while IFS= read -r line; do
  line=$(strip <<<"$line")
  if [[ $line == "# "* ]]; then
    [ -z "$cmd" ] || run_line "$cmd" "$want"
    cmd=${line#"# "} want=
    ran=$((ran + 1))
  elif [ "$cmd" != "bash scripts/run.sh" ]; then
    want+=${want:+$'\n'}$line
  fi
done <<<"$session"
run_line "$cmd" "$want"
[ "$ran" -ge 20 ] || fail "only $ran lines of the first session found"
[ "$fetched" = 1 ] || fail "the first session fetches no provider page by name"
grep -q '^Gateway running again: ' "$log" || fail "no line when orch answered after the reboot"
echo PASS
