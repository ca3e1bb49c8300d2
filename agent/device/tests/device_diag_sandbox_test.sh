#!/usr/bin/env bash
# IPPingDiagnostics and the TR-143 download through devcall against the
# sandbox of scripts/run.sh: every getter of both answers on the factory
# configuration; a ping of the gateway's own LAN address ends Complete
# with its replies counted, a download from the provider's web server ends
# Completed with the file's size, and each end reaches agent's queue ("12",
# "13"). What the steps change is put back, so the test can share its
# sandbox (GW_SHARED_SANDBOX) with others; only tr143-0's download record,
# which it keeps in memory, stays as the test left it.
# usage: device_diag_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
[ -x "$bin/../tests/devcall" ] || { echo "devcall is not built"; exit 77; }
command -v xmllint >/dev/null || { echo "needs xmllint"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }

sandbox_start || fail "the sandbox did not come up"
in=$root/in
connected() { [ "$("$root/cli" query wan-0:ConnectionStatus 2>/dev/null)" = "wan-0:ConnectionStatus=Connected" ]; }
within 120 connected || fail "wan-0 is not connected"

# The ping's stored settings as KEY=VALUE lines, read in a transaction.
settings() {
  local out
  out=$(dev "@send wrap get diagnostic-0 settings") || return 1
  grep -q '^send = 0' <<<"$out" || return 1
  sed -n 's/^response diagnostic-0:settings\.\([a-zA-Z]*\) = \(.*\)$/\1=\2/; T; s/=(none)$/=/; p' <<<"$out"
}
setting() { sed -n "s/^$1=//p" <<<"$2"; }  # setting KEY SETTINGS
result=$root/var/asd/ipping_diagnostic.conf
saved=$test_tmp/ipping.saved
had_result=0
if [ -e "$result" ]; then had_result=1; cp -p "$result" "$saved"; fi
declare -A old
now=$(settings) || fail "the ping's settings"
for k in host count iface; do old[$k]=$(setting "$k" "$now"); done
agent_saved=$test_tmp/agent.saved
server= watcher=
restore() {
  if [ -L "$agent_saved" ]; then rm -f "$root/usr/bin/agent"; cp -P "$agent_saved" "$root/usr/bin/agent"; fi
  # A fake tr069-0 started meanwhile ends: it starts the real one again.
  for p in $(agents fake 2>/dev/null); do "$in" kill "$p" 2>/dev/null || true; done
  local k put=()
  for k in host count iface; do put+=("@send wrap set diagnostic-0 $k ${old[$k]:-''}"); done
  [ "$(dev "${put[@]}" | grep -c '^send = 0')" = 3 ] || echo "restore: the ping's settings not put back"
  if [ "$had_result" = 1 ]; then cp -p "$saved" "$result"; else rm -f "$result"; fi
  for p in $server $watcher; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  server= watcher=
}
trap 'restore; sandbox_stop' EXIT
# The fake agent stands in for agent, should tr069-0 start it meanwhile:
# only this test reads agent's queue.
cp -P "$root/usr/bin/agent" "$agent_saved"
rm -f "$root/usr/bin/agent"
install -m 755 "$src/orch/services/tests/fake_agent.py" "$root/usr/bin/agent"

# Every getter of the two objects and the transport lists: text for strings
# and times, int for the rest.
objs='IPPingDiagnostics DownloadDiagnostics UploadDiagnostics Capabilities'
script=()
for o in $objs; do
  while read -r type fn; do
    case $type in string | dateTime) script+=("text $fn get") ;; *) script+=("int $fn get") ;; esac
  done < <(xmllint --xpath "//obj[@name=\"$o\"]//param" "$root/etc/tr069/param.xml" |
    sed -n 's/.*type="\([^"]*\)".*dev_func="\([^"]*\)".*/\1 \2/p')
done
[ "${#script[@]}" -ge 30 ] || fail "only ${#script[@]} getters in param.xml"
out=$(dev "${script[@]}")
if grep -qE '[A-Za-z_]+ = -[0-9]+( |$)' <<<"$out"; then fail "a getter failed on the factory configuration: $out"; fi
[ "$(grep -c '^dev_[A-Za-z0-9_]* = 0' <<<"$out")" = "${#script[@]}" ] || fail "not every getter answered: $out"
expect "$out" 'dev_tr143_DownloadTransports = 0 value = "HTTP,FTP"' 'dev_tr143_DownDiagnosticsState = 0 value = "None"'
# The check of values judges the test parameters as tr143-0 would take
# them and changes none of them.
had=$(grep -E '^dev_tr143_(DownURL|UpURL|DownDSCP|UpTestFileLength) = 0 value' <<<"$out" | sort)
long=http://192.0.2.9/$(printf 'f%.0s' {1..111})
out=$(dev "@probe on" "text dev_tr143_DownURL set http://192.0.2.9/f" "text dev_tr143_UpURL set ftp://192.0.2.9/u" \
  "int dev_tr143_DownDSCP set 63" "int dev_tr143_UpTestFileLength set 77" "text dev_tr143_DownURL set gopher://x" \
  "text dev_tr143_UpURL set $long" "int dev_tr143_DownDSCP set 64" "int dev_tr143_UpEthernetPriority set 8" \
  "text dev_tr143_UpDiagnosticsState set None" "@probe off" "text dev_tr143_DownURL get" "text dev_tr143_UpURL get" \
  "int dev_tr143_DownDSCP get" "int dev_tr143_UpTestFileLength get")
# (The calls' answer lines only: a word of devcall's on stderr, as while
# agent holds the client's name a moment, may come between them.)
answers=$(grep '^dev_tr143_' <<<"$out" || true)
[ "$(head -n 9 <<<"$answers" | awk '{ printf "%s ", $3 }')" = "0 0 0 0 -2 -2 -2 -2 -2 " ] &&
  [ "$(tail -n 4 <<<"$answers" | sort)" = "$had" ] || fail "the check of the test parameters: $out"

# Agent's queue, read as agent reads it: messages left waiting by earlier
# steps go first, then each new one is logged as it comes.
agentq=$root/var/log/agentq.log
# An agent tr069-0 started before (the shared sandbox runs for a while)
# reads its queue itself: it ends, and tr069-0 starts the fake instead.
agents() {  # agents real|fake: the process ids of that kind
  "$in" sh -c 'for p in $(pgrep -x agent); do
    if tr "\0" " " </proc/$p/cmdline | grep -q python; then k=fake; else k=real; fi
    [ "$k" = "$1" ] && echo "$p"; done; true' sh "$1"
}
for p in $(agents real); do "$in" kill "$p" 2>/dev/null || true; done
no_real() { [ -z "$(agents real)" ]; }
within 10 no_real || fail "agent runs and reads its queue itself"
"$in" python3 "$src/orch/services/tests/msgq.py" "$root" read >/dev/null
rm -f "$agentq"
# (Its words to a file of the test's: a watcher left holding the test's
# output would keep ctest waiting on it.)
watch_out=$test_tmp/watch.out
"$in" python3 "$src/orch/services/tests/msgq.py" "$root" watch >"$watch_out" 2>&1 </dev/null &
watcher=$!
posted() { grep -q "^3 $1\$" "$agentq" 2>/dev/null; }
queue() { cat "$agentq" 2>/dev/null; [ ! -s "$watch_out" ] || echo "(the watcher: $(cat "$watch_out"))"; }

# A ping of the gateway's own LAN address from it, started at the
# session's end.
lan=$(dev "@locate 1 1 0 0" "text dev_LH_IPInterface_IPAddress get" | sed -n 's/^dev_LH_IPInterface_IPAddress = 0 value = "\(.*\)"$/\1/p')
[ -n "$lan" ] || fail "no LAN address"
path=InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.1
out=$(dev "text dev_IPPing_Host set $lan" "int dev_IPPing_NumberOfRepetitions set 3" \
  "text dev_IPPing_Interface set $path" "text dev_IPPing_DiagnosticsState set Requested" \
  "int dev_IPPing_DiagnosticsState done 1" "text dev_IPPing_DiagnosticsState get" "@end_session")
expect "$out" 'dev_IPPing_DiagnosticsState = 0 value = "None"' "apply = 0"
now=$(settings)
[ "$(setting iface "$now")" = "$lan#$path" ] || fail "iface: $now"
written() { [ "$(stat -c %s "$result" 2>/dev/null)" = 352 ]; }
within 10 written || fail "no ping result"
out=$(dev "text dev_IPPing_DiagnosticsState get" "int dev_IPPing_SuccessCount get" "int dev_IPPing_FailureCount get" \
  "text dev_IPPing_Interface get")
expect "$out" 'dev_IPPing_DiagnosticsState = 0 value = "Complete"' 'dev_IPPing_SuccessCount = 0 value = 3 ' \
  'dev_IPPing_FailureCount = 0 value = 0 ' "dev_IPPing_Interface = 0 value = \"$path\""
within 10 posted 313200 || fail "no message 12: $(queue)"

# A download from the provider's web server over the WAN connection object.
www=$test_tmp/www
mkdir -p "$www"
head -c 300001 /dev/urandom >"$www/blob"
size=$(stat -c %s "$www/blob")
"$in" isp python3 -m http.server 8143 --bind 10.0.0.1 --directory "$www" >/dev/null 2>&1 &
server=$!
serving() { "$in" isp ss -ltn | grep -q '10.0.0.1:8143 '; }
within 10 serving || fail "the provider's web server did not listen"
conn=InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1
out=$(dev "@load $root/etc/tr069/param.xml" "@instances InternetGatewayDevice.WANDevice." \
  "text dev_tr143_DownInterface set $conn" "text dev_tr143_DownURL set http://10.0.0.1:8143/blob" \
  "text dev_tr143_DownDiagnosticsState set Requested" "int dev_tr143_DownDiagnosticsState done 1" "@end_session")
expect "$out" "instances = 0" "dev_tr143_DownInterface = 0" "dev_tr143_DownDiagnosticsState = 5" \
  "dev_tr143_DownDiagnosticsState = 0 value = 1 " "apply = 0"
# xferdiag reports its results, then the end that becomes message "13".
within 30 posted 313300 || fail "no message 13: $(queue)"
out=$(dev "text dev_tr143_DownDiagnosticsState get" "int dev_tr143_DownTestBytesReceived get" \
  "text dev_tr143_DownInterface get")
expect "$out" 'dev_tr143_DownDiagnosticsState = 0 value = "Completed"' \
  "dev_tr143_DownTestBytesReceived = 0 value = $size " "dev_tr143_DownInterface = 0 value = \"$conn\""

restore
trap sandbox_stop EXIT
quiet() { ! serving && ! "$in" pgrep -f msgq.py >/dev/null; }
within 10 quiet || fail "the provider's web server or the queue reader is left"
[ "$(readlink "$root/usr/bin/agent")" = "$(readlink "$agent_saved")" ] || fail "agent not put back"
now=$(settings)
for k in host count iface; do
  [ "$(setting "$k" "$now")" = "${old[$k]}" ] || fail "$k not put back: $now"
done
echo PASS
