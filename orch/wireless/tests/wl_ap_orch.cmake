# The wireless_ap manager from outside: orch-probe in a namespace box with
# the emulated radio, the probe standing in for the core and the bridges.
gw_add_orch_test(wl_ap_orch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_ap_orch_test.cc)
if(TARGET wl_ap_orch_test)
  target_include_directories(wl_ap_orch_test PRIVATE ${GW_SOURCE_DIR}/platform)
  add_dependencies(wl_ap_orch_test insmod wl wlconf wlradioctl pc hostapd)
endif()
