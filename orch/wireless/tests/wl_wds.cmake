# The WDS lines of wlan.conf; the fuzzer of their rewrite.
gw_add_test(wl_wds_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wds_test.cc LIBS orchcore)
if(TARGET wl_wds_test)
  add_dependencies(wl_wds_test wdskey)
endif()
gw_add_fuzzer(wl_wds_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wds_fuzz.cc LIBS orchcore)
# The WPS toolbox, on a device root made by mkroot (the ASD area).
gw_add_test(wl_wps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wps_test.cc ${GW_SOURCE_DIR}/nvs/tests/testroot.cc
            LIBS orchcore calllog nvs)
if(TARGET wl_wps_test)
  add_dependencies(wl_wps_test mkbootenv orch)
  target_include_directories(wl_wps_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests ${GW_SOURCE_DIR}/platform)
  target_compile_definitions(wl_wps_test PRIVATE ORCH_BIN="$<TARGET_FILE:orch>")
endif()
# WPS commands through Debian's control tools to the stand-in daemons.
gw_add_test(wl_wps_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wps_cli_test.cc ${GW_SOURCE_DIR}/nvs/tests/testroot.cc
            LIBS orchcore calllog nvs)
if(TARGET wl_wps_cli_test)
  add_dependencies(wl_wps_cli_test mkbootenv hostapd hostapd_cli wpa_cli wpa_supplicant cli)
  target_include_directories(wl_wps_cli_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests ${GW_SOURCE_DIR}/platform)
endif()
# The enrollee's wpa_supplicant file and argument vector from the driver
# layer run by Debian's wpa_supplicant on a mac80211_hwsim radio, joining
# Debian's hostapd on the other by WPS push button: only in the bed.
gw_add_orch_test(wl_supplicant_bed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_supplicant_bed_test.cc)
if(TARGET wl_supplicant_bed_test)
  add_dependencies(wl_supplicant_bed_test pc)
  set_tests_properties(wl_supplicant_bed_test PROPERTIES DISABLED TRUE)
  gw_add_bed_test(wl_supplicant_bed PROGRAM wl_supplicant_bed_test)
endif()
# WPS sessions in a running orch, started by wireless_core-0's keys.
gw_add_orch_test(wl_wps_orch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wps_orch_test.cc LIBS calllog nvs)
if(TARGET wl_wps_orch_test)
  target_include_directories(wl_wps_orch_test PRIVATE ${GW_SOURCE_DIR}/platform)
  add_dependencies(wl_wps_orch_test pc insmod wl wlconf wlradioctl ledctl hostapd hostapd_cli wpa_cli wpa_supplicant
                   ledlib)
endif()
