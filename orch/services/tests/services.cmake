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
# The firmware update and warranty managers from outside (orch-probe, a
# python update server in the box, the upgrade tool's call log, the flash
# configuration area) and the update client's reply reader in-process.
gw_add_orch_test(http_upgrade_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_upgrade_test.cc LIBS calllog nvs)
if(TARGET http_upgrade_test)
  target_include_directories(http_upgrade_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
  add_dependencies(http_upgrade_test pc tr069_upgrade)
endif()
gw_add_fuzzer(update_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_reply_fuzz.cc LIBS orchcore)
