# Shared by the shell tests that drive devcall in a sandbox: source it
# after sandbox_start has set $root and $test_tmp.

# devcall's output for these lines (one call a line).
dev() {
  printf '%s\n' "$@" >"$test_tmp/script"
  "$root/devcall" "$test_tmp/script" 2>&1 || true
}
# Every text after the first is in the output $1; else the test's fail.
expect() {
  local out=$1 t
  shift
  for t in "$@"; do grep -qF -- "$t" <<<"$out" || fail "no '$t' in: $out"; done
}
