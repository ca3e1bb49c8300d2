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
# The sandbox of scripts/run.sh with the Wi-Fi up.
gw_add_sandbox_test(wl_sandbox_test wl_sandbox_test.sh SHARED)
# hostapd's restarts per access point, with its processes killed.
gw_add_sandbox_test(wl_hostapd_recover_test wl_hostapd_recover_test.sh SHARED)
# The captive pages' start records and the registry helpers in-process.
gw_add_test(wireless_core_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wireless_core_unit_test.cc LIBS orchcore)
# The request keys of wireless_core-0 (queries, commands with the stand-in
# hostapd's hook commands, get and set keys) over the real socket.
gw_add_orch_test(wireless_core_requests_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wireless_core_requests_test.cc
                 LIBS calllog nvs)
if(TARGET wireless_core_requests_test)
  target_include_directories(wireless_core_requests_test PRIVATE ${GW_SOURCE_DIR}/platform)
  add_dependencies(wireless_core_requests_test insmod wl wlconf wlradioctl ledctl hostapd hostapd_cli)
endif()
# The core's push button over the socket opens Debian's hostapd's WPS
# session on a mac80211_hwsim radio; wpa_supplicant on the other enrolls by
# its own button: only in the bed.
gw_add_orch_test(wl_wps_pbc_bed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wps_pbc_bed_test.cc)
if(TARGET wl_wps_pbc_bed_test)
  add_dependencies(wl_wps_pbc_bed_test insmod wl wlconf wlradioctl ledctl pc hostapd_cli)
  set_tests_properties(wl_wps_pbc_bed_test PROPERTIES DISABLED TRUE)
  gw_add_bed_test(wl_wps_pbc_bed PROGRAM wl_wps_pbc_bed_test)
endif()
