# The security manager from outside: orch-probe in a namespace box, the
# probe standing in for the LAN, WAN and time instances, iptables-save
# reading what the box's tables hold.
gw_add_orch_test(security_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cc)
# NAT, remote management and the content filter on one shared gateway.
gw_add_orch_test(security_nat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_nat_test.cc)
# Real traffic and failed applies on a second gateway, run beside it.
gw_add_orch_test(security_nat_traffic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_nat_traffic_test.cc)
# The content filter with the real ipt_weburl module: only in the bed.
gw_add_orch_test(security_cf_bed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_cf_bed_test.cc)
if(TARGET security_cf_bed_test)
  set_tests_properties(security_cf_bed_test PROPERTIES DISABLED TRUE)
  # Two starts of orch and a module load on the emulated CPU: on two
  # cores shared with the tests it outlasted the default 120 s (scaled).
  gw_add_bed_test(security_cf_bed PROGRAM security_cf_bed_test TIMEOUT 300)
endif()
gw_add_test(security_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_unit_test.cc LIBS orchcore)
gw_add_fuzzer(security_keys_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_keys_fuzz.cc LIBS orchcore)
gw_add_fuzzer(conntrack_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/conntrack_fuzz.cc LIBS orchcore)
# The sandbox of scripts/run.sh: anti-DoS limits against real connections.
gw_add_sandbox_test(antidos_sandbox_test antidos_sandbox_test.sh SHARED)
