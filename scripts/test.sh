#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; the fuzz targets are built with clang and each runs for
# GW_FUZZ_SECONDS (default 10) first. Last, scripts/kguest builds the kernel
# modules against Debian's headers and runs them in a qemu guest, then boots
# the bed once for every test labelled "bed" (GW_KGUEST=0 leaves both out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B build-fuzz -G Ninja -DGW_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DGW_FUZZ_SECONDS="${GW_FUZZ_SECONDS:-10}" >/dev/null
cmake --build build-fuzz -j"$jobs"
if [ -n "$(ls build-fuzz/fuzz 2>/dev/null)" ]; then
  (cd build-fuzz && ctest -j"$jobs" --output-on-failure)
fi

cmake -S . -B build-asan -G Ninja -DGW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest -j"$jobs" --output-on-failure -LE bed)

if [ "${GW_KGUEST:-1}" != 0 ]; then
  status=0
  bash scripts/kguest modules || status=1
  bash scripts/kguest bed || status=1
  exit $status
fi
