#!/usr/bin/env bash
# run.sh --help names every setting of run.sh that the README names: a
# RUN_* or GW_* name of README.md that run.sh reads from its environment or
# documents as NAME= in its header; and an argument it does not know is
# refused with the usage.
# usage: run_help_test.sh SOURCE_DIR
set -euo pipefail
src=$1
help=$(bash "$src/scripts/run.sh" --help)
missing=()
for name in $(grep -oE '\b(RUN|GW)_[A-Z_]+\b' "$src/README.md" | sort -u); do
  grep -qE "\\\$\{$name[:}]|^#.*\b$name=" "$src/scripts/run.sh" || continue
  grep -qw -- "$name" <<<"$help" || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: run.sh --help does not name: ${missing[*]}"
  exit 1
fi
# An argument it does not know, word or option, gets the usage and 2 before
# anything starts (an unreadable boot environment would stop a run that
# took it, so nothing starts either way).
for arg in help --bogus; do
  rc=0
  err=$(bash "$src/scripts/run.sh" -e "$src/scripts/no-such-bootenv" "$arg" 2>&1 >/dev/null) || rc=$?
  if [ "$rc" -ne 2 ] || ! grep -q '^usage: run.sh ' <<<"$err"; then
    echo "FAIL: run.sh $arg exits $rc: $err"
    exit 1
  fi
done
echo "PASS"
