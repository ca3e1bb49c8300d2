# Sourced by the device layer's sandbox tests: starts (or joins) the sandbox
# and waits for the WAN connection; dev runs devcall lines in it, expect
# checks its output. Needs src set and fail defined.
. "$src/scripts/sandbox_lib.sh"
sandbox_start || fail "the sandbox did not come up"
in=$root/in
bed=${GW_BED:-0}
dev() {  # dev SCRIPT-LINES...: devcall's output for these lines
  printf '%s\n' "$@" >"$test_tmp/script"
  "$root/devcall" "$test_tmp/script" 2>&1 || true
}
expect() {  # expect OUTPUT TEXT...: every text is in the output
  local out=$1 t
  shift
  for t in "$@"; do grep -qF -- "$t" <<<"$out" || fail "no '$t' in: $out"; done
}
# Every step wants the WAN connection up.
wan_ip() { "$in" ip -4 -o addr show dev nas0 | sed -n 's/.* inet \([0-9.]*\)\/.*/\1/p'; }
has_wan() { [ -n "$(wan_ip)" ]; }
within 120 has_wan || fail "nas0 got no address"
