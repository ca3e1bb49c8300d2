#!/bin/bash
# The IGMP proxy step of the device layer's network-services sandbox test in
# the bed (scripts/kguest bed), whose kernel routes multicast: Debian's
# igmpproxy runs and the kernel lists the WAN and the LAN bridge as
# multicast interfaces. Skipped elsewhere.
if [ "${GW_BED:-}" != 1 ] || ! grep -q 'kguest\.kmods=' /proc/cmdline; then
  echo "not in the bed (scripts/kguest bed runs this test)"
  exit 77
fi
exec bash "$(dirname "$0")/device_net_sandbox_test.sh" "${GW_SOURCE_DIR:?}" "${GW_BIN_DIR:?}"
