# Sourced by the device layer's sandbox tests: starts (or joins) the sandbox
# and waits for the WAN connection; dev runs devcall lines in it, expect
# checks its output (scripts/sandbox_lib.sh). Needs src set and fail defined.
. "$src/scripts/sandbox_lib.sh"
sandbox_start || fail "the sandbox did not come up"
in=$root/in
bed=${GW_BED:-0}
# Every step wants the WAN connection up.
wan_ip() { "$in" ip -4 -o addr show dev nas0 | sed -n 's/.* inet \([0-9.]*\)\/.*/\1/p'; }
has_wan() { [ -n "$(wan_ip)" ]; }
within 120 has_wan || fail "nas0 got no address: $("$in" ip -4 -o addr || true)
$(tail -5 "$root/var/log/isp-dnsmasq.log" 2>/dev/null || true)"
# orch answers a call of ours within its time-out (a query, tried again while
# it does not): on a shared sandbox in the bed's emulated CPU it may still be
# working through an earlier test's requests, and on a loaded machine through
# the rules of an apply, well after the apply itself answered. Used before a
# call that changes something, whose time-out would leave unknown whether it
# was done.
orch_answers() { dev "@send wrap query devmgr-0 inst_list wan" | grep -q '^send = 0'; }
orch_idle() { within 60 orch_answers || fail "orch does not answer: $(dev "@send wrap query devmgr-0 inst_list wan")"; }
orch_idle
