#!/usr/bin/env bash
# The sandbox's connection device made a PPPoE one through devcall, its
# Username and Password set the same way, against Debian's pppoe-server in
# the provider's namespace over the DSL line's far end; the gateway runs
# Debian's pppd as its /bin/pppd. Only in the bed (scripts/kguest bed),
# whose kernel has PPP: it also changes the guest's /etc/ppp.
set -euo pipefail
if [ "${GW_BED:-}" != 1 ] || ! grep -q 'kguest\.kmods=' /proc/cmdline; then
  echo "not in the bed (scripts/kguest bed runs this test)"
  exit 77
fi
src=${GW_SOURCE_DIR:?} bin=${GW_BIN_DIR:?}
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -40 "$log"; exit 1; }
# Polls "$@" for at most $1 seconds (scaled) of the clock: a device call on
# the guest's emulated CPU takes seconds, so a count of tries would not do.
for_s() {
  local end=$((SECONDS + $(awk -v s="$1" -v k="$scale" 'BEGIN { printf "%d", s * k }')))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.5
  done
}
# What the gateway's PPP side shows, for a failure.
ppp_state() {
  echo "$pppox: $("$root/cli" query "$pppox:state" | tr '\n' ' ') $("$root/cli" query "$pppox:exitReason")"
  echo "links: $("$in" ip -o link show | awk '{ print $2 }' | tr '\n' ' ')"
  echo "controller: $(grep -a pppd "$root/var/log/pc.log" | tail -n 4)"
  echo "server: $(tail -n 5 /tmp/pppoe-server.out 2>/dev/null)"
}

# The guest's own /etc (an overlay): the device's pppd options ask for no
# authentication of the provider; the server knows the gateway's secret.
modprobe -a pppoe ppp_async || fail "modprobe pppoe ppp_async"
printf 'lock\nlcp-restart 1\n' >/etc/ppp/options
printf '"bedppp" * "bedsecret" *\n' >/etc/ppp/pap-secrets
chmod 600 /etc/ppp/pap-secrets
printf 'require-pap\nlcp-restart 1\nnoipdefault\nnodefaultroute\n' >/tmp/pppoe-server-options

# The guest's shared sandbox (with the probe) when it runs there, as the
# last of its tests: this one leaves wan-0 a PPPoE connection.
if [ -n "${GW_SHARED_SANDBOX:-}" ]; then
  sandbox_start || fail "the shared sandbox is not up"
else
  sandbox_start -p || fail "the sandbox did not come up"
fi
echo "ok: the sandbox is up (${SECONDS} s)"
in=$root/in

# Debian's pppd as the device's /bin/pppd: device paths among its arguments
# taken under the device root, the plugins by Debian's file names.
rm -f "$root/bin/pppd"
cat >"$root/bin/pppd" <<EOF
#!/bin/sh
n=\$#
for a; do
  case \$a in
    /var/*) a=$root\$a ;; pppoe) a=pppoe.so ;; pppoa) a=pppoatm.so ;;
  esac
  set -- "\$@" "\$a"
done
shift \$n
exec /usr/sbin/pppd "\$@"
EOF
chmod 755 "$root/bin/pppd"
# The server's secrets stay out of the gateway's sight (its own mounts): the
# client's password must come from the file pppox wrote.
for f in /etc/ppp/pap-secrets /etc/ppp/chap-secrets; do
  "$in" mount --bind /dev/null "$f" || fail "hiding $f from the gateway"
done
grep -q bedsecret /etc/ppp/pap-secrets || fail "the server lost its secret with the gateway's mount"

# The provider's server on the DSL line's far end, once the line has made it.
wanif=
far() { wanif=$("$root/cli" query rfc2684-0:iface | sed 's/^[^=]*=//') && [ -n "$wanif" ] &&
  "$in" isp ip link show "far-$wanif" >/dev/null 2>&1; }
within 60 far || fail "no far end of the DSL line ($wanif)"
"$in" isp pppoe-server -I "far-$wanif" -L 10.64.0.1 -R 10.64.0.2 -N 2 -O /tmp/pppoe-server-options \
  -X /tmp/pppoe-server.pid </dev/null >/tmp/pppoe-server.out 2>&1 || fail "pppoe-server did not start"
echo "ok: pppoe-server on far-$wanif (${SECONDS} s)"

# wan-0 becomes a PPPoE connection device, with the provider's user name
# and password.
out=$(dev "@locate 1 1 0 0" "text dev_WANConnectionDev_XLinkType set PPPoE" "int dev_WANConnectionDev_XLinkType done 1" \
  "inst get_wanpppconn_instance")
expect "$out" "dev_WANConnectionDev_XLinkType = 5" "dev_WANConnectionDev_XLinkType = 1 value = 1" \
  "get_wanpppconn_instance = 0 list = 1"
out=$(dev "@locate 1 1 1 0" "text dev_WANPPPConn_Username set bedppp" "text dev_WANPPPConn_Password set bedsecret" \
  "@end_session" "text dev_WANPPPConn_Username get")
expect "$out" "save = 0" "apply = 0" 'dev_WANPPPConn_Username = 0 value = "bedppp"'
out=$(dev "@send wrap get wan-0 entities")
pppox=$(sed -n 's/^response wan-0:entities\.pppox = //p' <<<"$out")
[ -n "$pppox" ] || fail "wan-0 has no pppox entity: $out"
# The link type asks for a restart (1): wan-0 starts again on its new
# entity and, instead of the whole restart, the probe tells that entity
# what the line's layer told at its start: its interface is up
# (IfaceInfo_s: VLAN id, name, reserved, WAN flag).
for c in stop_inst start_inst; do
  "$root/cli" command devmgr-0:$c wan-0 >/dev/null || fail "devmgr-0:$c wan-0"
done
name=$(printf '%s' "$wanif" | od -An -tx1 | tr -d ' \n')
up=00000000$name$(printf '%0*d' $((64 - ${#name})) 0)01000000
"$root/cli" command probe-0:send "type=EVT_IFACE_UP from=rfc2684-0 to=$pppox data=$up" >/dev/null ||
  fail "the probe did not send the interface's event"
echo "ok: $pppox holds the PPPoE connection, its interface $wanif is up (${SECONDS} s)"

status() { dev "@locate 1 1 1 0" "text dev_WANX_ConnectionStatus get" "text dev_WANConnDev_ExternalIPAddr get"; }
ppp_addr() { "$in" ip -4 -o addr show | awk '$2 ~ /^ppp/ { split($4, a, "/"); print a[1]; exit }'; }
connected() {
  out=$(status)
  addr=$(ppp_addr)
  [ -n "$addr" ] && grep -qx 'dev_WANX_ConnectionStatus = 0 value = "Connected"' <<<"$out" &&
    grep -qx "dev_WANConnDev_ExternalIPAddr = 0 value = \"$addr\"" <<<"$out"
}
for_s 60 connected || fail "not Connected on ppp (address '$addr'): $out; $(ppp_state)"
[ "$addr" = 10.64.0.2 ] || fail "the ppp interface has $addr, not the server's 10.64.0.2"
echo "ok: ConnectionStatus Connected, ExternalIPAddress $addr as on the ppp interface (${SECONDS} s)"

# A wrong password: pppd fails to authenticate, and the connection stays
# down.
out=$(dev "@locate 1 1 1 0" "text dev_WANPPPConn_Password set wrongsecret" "@end_session")
expect "$out" "dev_WANPPPConn_Password = 0" "apply = 0"
# pppd's own code for that is 19 (the controller's table may name it
# after the older numbering).
refused() {
  reason=$("$root/cli" query "$pppox:exitReason")
  grep -qE '=(19|20)\. ' <<<"$reason"
}
for_s 40 refused || fail "pppd did not fail to authenticate: $reason; $(status); $(ppp_state)"
out=$(status)
if grep -q 'value = "Connected"' <<<"$out"; then fail "Connected with a wrong password: $out"; fi
[ -z "$(ppp_addr)" ] || fail "a ppp interface has an address with a wrong password: $("$in" ip -4 -o addr show)"
echo "ok: a wrong password leaves it not Connected ($reason)"
echo PASS
