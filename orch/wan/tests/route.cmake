# route-0 and wan2vlan-0 from outside: orch-probe in a namespace box with
# veths for the connections and LAN interfaces (lantest::Gateway).
gw_add_orch_test(route_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/route_test.cc)
if(TARGET route_test)
  target_include_directories(route_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
endif()
gw_add_orch_test(wan2vlan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wan2vlan_test.cc)
if(TARGET wan2vlan_test)
  target_include_directories(wan2vlan_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
endif()
gw_add_fuzzer(route_entry_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/route_entry_fuzz.cc LIBS orchcore)
gw_add_fuzzer(wan2vlan_map_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wan2vlan_map_fuzz.cc LIBS orchcore)
gw_add_fuzzer(wan2vlan_routes_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wan2vlan_routes_fuzz.cc LIBS orchcore)
# The sandbox of scripts/run.sh: wan-0's lease becomes the default route.
gw_add_sandbox_test(route_sandbox_test route_sandbox_test.sh SHARED)
