# The wireless core manager from outside: orch-probe in a namespace box with
# the emulated radio and the stand-ins, the timer clock sped up.
gw_add_orch_test(wireless_core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wireless_core_test.cc LIBS calllog nvs)
if(TARGET wireless_core_test)
  target_include_directories(wireless_core_test PRIVATE ${GW_SOURCE_DIR}/platform)
  add_dependencies(wireless_core_test insmod wl wlconf wlradioctl ledctl)
endif()
# Both wireless managers together, with the stand-in process controller.
gw_add_orch_test(wireless_bringup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wireless_bringup_test.cc LIBS calllog nvs)
if(TARGET wireless_bringup_test)
  target_compile_definitions(wireless_bringup_test PRIVATE WL_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
  add_dependencies(wireless_bringup_test insmod wl wlconf wlradioctl ledctl pc hostapd)
endif()
