# The QoS manager from outside: orch-probe in a namespace box with ifb
# devices imq0..imq2, real tc and iptables, the probe standing in for the
# WAN, the LAN bridges and the DSL line.
gw_add_orch_test(qos_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/qos_test.cc)
if(TARGET qos_test)
  target_include_directories(qos_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
  # Once more in the bed, whose kernel has prio, sfq and fw.
  gw_add_bed_test(qos_bed PROGRAM qos_test --gtest_filter=QosShaping.EthernetWanTrees)
endif()
gw_add_fuzzer(qos_keys_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/qos_keys_fuzz.cc LIBS orchcore)
