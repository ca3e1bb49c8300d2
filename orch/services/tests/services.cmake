# The system, SNTP and product managers from outside (orch-probe, pc, the
# stand-ins' call logs, openssl, date, a small SNTP responder), on the LAN
# tests' gateway (orch/lan/tests/lan_gateway.h).
gw_add_orch_test(system_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_test.cc LIBS calllog ledlib nvs)
if(TARGET system_test)
  target_include_directories(system_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
  add_dependencies(system_test pc env_test reboot_tool resetwatch radioswitch)
endif()
gw_add_orch_test(sntp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sntp_test.cc LIBS calllog)
if(TARGET sntp_test)
  target_include_directories(sntp_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
  add_dependencies(sntp_test pc msntp)
endif()
gw_add_orch_test(product_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/product_test.cc LIBS calllog ledlib)
if(TARGET product_test)
  target_include_directories(product_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
  add_dependencies(product_test pc boxtrack)
endif()
