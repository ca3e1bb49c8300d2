# The LAN bridge managers from outside: orch-probe in a namespace box.
gw_add_orch_test(bridge_vlan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_vlan_test.cc LIBS calllog)
gw_add_orch_test(bridge_vlan_timer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_vlan_timer_test.cc LIBS calllog)
gw_add_orch_test(port_vlan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_vlan_test.cc)
gw_add_fuzzer(netdev_counter_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/netdev_counter_fuzz.cc LIBS orchcore)
# Once more in the bed, where eth1.10 is a real 802.1Q link.
if(TARGET bridge_vlan_test)
  gw_add_bed_test(bridge_vlan_bed PROGRAM bridge_vlan_test --gtest_filter=BridgeVlan.MembersJoinAndLeave)
endif()
gw_add_fuzzer(link_status_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_status_fuzz.cc LIBS orchcore)
gw_add_orch_test(eth_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/eth_test.cc LIBS calllog)
if(TARGET eth_test)
  add_dependencies(eth_test ethswctl insmod env_test)
endif()
gw_add_fuzzer(client_lines_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_lines_fuzz.cc LIBS orchcore)
gw_add_test(client_lines_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_lines_test.cc LIBS orchcore)
# The sandbox of scripts/run.sh with the wired port.
gw_add_sandbox_test(eth_sandbox_test eth_sandbox_test.sh SHARED)
gw_add_orch_test(lan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lan_test.cc)
