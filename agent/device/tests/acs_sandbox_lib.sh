# Shared by the tests that drive the real agent in a sandbox of its own
# against ACSs of the test's: sourced (after `set -euo pipefail`, with $src
# and $bin set) in place of scripts/sandbox_lib.sh, which it brings.
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

# The CWMP schema's folder in $schemas; false where there is none.
cwmp_schemas() {
  local d
  for d in "$src/../shared/schemas" /work/shared/schemas; do
    [ -s "$d/cwmp-envelope.xsd" ] && { schemas=$d; return 0; }
  done
  return 1
}
lint() {  # the CWMP 1.0 schema declares arrays without xsi:type="SOAP-ENC:Array", which ACSs expect
  local out
  sed 's/ xsi:type="SOAP-ENC:Array"//g' "$1" >"$test_tmp/lint.xml"
  out=$(XML_CATALOG_FILES=$schemas/catalog.xml xmllint --noout --nonet --schema "$schemas/cwmp-envelope.xsd" \
    "$test_tmp/lint.xml" 2>&1) || fail "$1 is no valid CWMP envelope: $out"
}

# The sandbox of scripts/run.sh with the real agent (and the event probe
# and the scripted ACS). wan-0 (DSL, DHCP over pvc-0 and rfc2684-0) gets
# its lease from the isp, and with it the default route that tr069-0 waits
# for (rfc2684-0 names its interface, kept in $wanif, once it has made it,
# which may be after the sandbox says it runs); then the agent starts as
# the gateway assignment makes it (timer 5, sent by the probe) and informs
# the scripted ACS.
has_wanif() { wanif=$("$root/cli" query rfc2684-0:iface | sed 's/^[^=]*=//') && [ -n "$wanif" ]; }
leased() { "$root/in" ip -4 route show default | grep -q .; }
informed() { grep -q "	Inform	" "$root/var/acs/summary.log" 2>/dev/null; }
agent_sandbox_start() {
  export RUN_AGENT=agent
  sandbox_start -p -a || fail "the sandbox did not come up"
  within 30 has_wanif || fail "rfc2684-0 has no interface"
  within 90 leased || fail "no default route: $("$root/in" ip -4 route)"
  "$root/cli" command probe-0:send "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=05000000" >/dev/null
  within 60 informed || fail "no Inform: $(cat "$root/var/log/"*agent* 2>/dev/null | tail -20)"
}

# digest_acs_start PORT: the Digest ACS (digest_acs.py) on PORT plays
# $acs/sessions.json, keeping what it sees in $acs; the agent, with no
# periodic sessions in between (any other session gets none of the
# scripted requests, but must check out all the same), takes it as its ACS
# with the credentials acs0/pw0 and bootstraps to it.
acs_up() { [ -s "$acs/ready" ]; }
digest_acs_start() {
  local url=http://127.0.0.1:$1/acs kv
  "$root/in" python3 "$src/agent/engine/tests/acs/digest_acs.py" "$acs" "$acs/sessions.json" "$1" >"$acs/out" 2>&1 &
  within 10 acs_up || fail "the Digest ACS did not start: $(cat "$acs/out")"
  "$root/cli" command tr069-0:send_cli "8 0" >/dev/null || fail "send_cli refused"
  for kv in "PERIODICINFORMENABLE 0" "ACSUSERNAME acs0" "ACSPASSWORD pw0" "ACSURL $url"; do
    "$root/set_config" tr069-0 $kv >/dev/null || fail "$kv not set"
  done
  "$root/cli" command tr069-0:send_cli "1 $url" >/dev/null || fail "send_cli refused"
}
# taken S N: session S has N requests that checked out.
taken() { [ "$(awk -F'\t' -v s="$1" '$2 == s && $5 == "ok"' "$acs/summary.log" 2>/dev/null | wc -l)" -ge "$2" ]; }
# first_session SECONDS N: the first session ends within SECONDS with N
# requests that checked out; its first request's number in $first.
first_session() {
  within "$1" taken 1 "$2" || fail "the first session did not end: $(cat "$acs/summary.log" 2>/dev/null)"
  first=$(awk -F'\t' '$2 == 1 && $5 == "ok" { print $1; exit }' "$acs/summary.log")
}
resp() { echo "$acs/req-$(($1 + first + 1)).xml"; }  # the first session's answer to its n-th envelope
# cr_session S URL USER PASSWORD SECONDS N: a connection request to the
# agent's URL with these credentials opens session S, which ends within
# SECONDS with N requests that checked out; its first request's number in
# $nth.
cr_session() {
  local s=$1 path=/${2#http://*/} out
  out=$("$root/in" python3 "$src/agent/engine/tests/crs_client.py" "http://127.0.0.1:1050$path" "$3" "$4" python 2>&1) ||
    fail "the connection request: $out"
  [ "$out" = "200 Connection Request OK" ] || fail "the connection request answered: $out"
  within "$5" taken "$s" "$6" || fail "session $s did not end: $(cat "$acs/summary.log")"
  nth=$(awk -F'\t' -v s="$s" '$2 == s && $5 == "ok" { print $1 }' "$acs/summary.log" | head -1)
  grep -q "6 CONNECTION REQUEST" "$acs/req-$nth.xml" || fail "no connection request event: $(cat "$acs/req-$nth.xml")"
}
# second_session URL USER PASSWORD SECONDS N: session 2 so; its first
# request's number in $second.
second_session() {
  cr_session 2 "$@"
  second=$nth
}

# Reading the answers.
xp() { xmllint --xpath "$1" "$2" 2>/dev/null; }
val() { xp "string(//*[local-name()='ParameterValueStruct'][*[local-name()='Name']='$1']/*[local-name()='Value'])" "$2"; }
faults() {  # name=code of every SetParameterValuesFault
  local i count
  count=$(xp "count(//*[local-name()='SetParameterValuesFault'])" "$1")
  for ((i = 1; i <= count; i++)); do
    echo "$(xp "string((//*[local-name()='SetParameterValuesFault'])[$i]/*[local-name()='ParameterName'])" "$1")=$(
      xp "string((//*[local-name()='SetParameterValuesFault'])[$i]/*[local-name()='FaultCode'])" "$1")"
  done
}
expect_faults() {  # n NAME=CODE...: the n-th envelope's answer is 9003 with exactly these
  local n=$1 got
  shift
  got=$(faults "$(resp "$n")")
  [ "$(xp "string(//*[local-name()='Fault']/*[local-name()='detail']/*/FaultCode)" "$(resp "$n")")" = 9003 ] &&
    [ "$got" = "$(printf '%s\n' "$@")" ] || fail "envelope $n answered: $(cat "$(resp "$n")")"
}
