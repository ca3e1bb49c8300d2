#!/usr/bin/env bash
# run.sh --help names every setting of run.sh that the README names: a
# RUN_* or GW_* name of README.md that run.sh reads from its environment or
# documents as NAME= in its header.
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
echo "PASS"
