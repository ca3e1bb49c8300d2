#!/usr/bin/env bash
# Builds the tree and runs a demonstration in a fresh device root: a stand-in
# "devmgr" endpoint answered through cli. RUN_ONCE=1 stops after the demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"

root=$(mktemp -d /tmp/gateway.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 0' INT TERM
mkdir -p "$root/var/socks"
export GW_ROOT=$root
build/bin/echo_devmgr &
pid=$!
for _ in $(seq 50); do
  [ -S "$root/var/socks/comm_devmgr.sock" ] && break
  sleep 0.1
done

echo "\$ cli query demo-0:hello world"
build/bin/cli query demo-0:hello world
echo
echo "More requests, from another shell while this runs:"
echo "  GW_ROOT=$root $top/build/bin/cli TYPE INSTANCE:KEY [VALUE]"
if [ "${RUN_ONCE:-}" = 1 ]; then exit 0; fi
echo "Ctrl-C stops it."
wait "$pid"
