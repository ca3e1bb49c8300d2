#!/bin/bash
# The QoS step of the device layer's sandbox test once more in the bed
# (scripts/kguest bed), whose kernel has prio, sfq and fw: there the queue's
# shaping must also stand in tc. The host runs the other steps. Skipped
# elsewhere.
if [ "${GW_BED:-}" != 1 ] || ! grep -q 'kguest\.kmods=' /proc/cmdline; then
  echo "not in the bed (scripts/kguest bed runs this test)"
  exit 77
fi
exec bash "$(dirname "$0")/device_secqos_sandbox_test.sh" "${GW_SOURCE_DIR:?}" "${GW_BIN_DIR:?}"
