# The multicast managers: the read-out parser and the seam's device side, and
# both managers from outside (orch-probe, the stand-in controller, the
# platform igmpproxy and the brsnoop emulation in a box, real iptables).
gw_add_test(igmp_readout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/igmp_readout_test.cc LIBS orchcore)
gw_add_fuzzer(igmp_readout_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/igmp_readout_fuzz.cc LIBS orchcore)
gw_add_orch_test(igmp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/igmp_test.cc LIBS calllog)
if(TARGET igmp_test)
  add_dependencies(igmp_test pc insmod igmpproxy)
endif()
# Debian's igmpproxy from igmpproxy-0 forwarding a group: only in the bed.
gw_add_orch_test(igmp_bed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/igmp_bed_test.cc)
if(TARGET igmp_bed_test)
  add_dependencies(igmp_bed_test pc igmpproxy)
  set_tests_properties(igmp_bed_test PROPERTIES DISABLED TRUE)
  gw_add_bed_test(igmp_bed PROGRAM igmp_bed_test)
endif()
# The snooping instance stopped and started in the sandbox: br0.1's members
# reach the module again at once.
gw_add_sandbox_test(igmpsnoop_sandbox_test igmpsnoop_sandbox_test.sh SHARED)
