# The access-point side of the wireless driver layer: BSS sections, hostapd
# files checked by Debian's hostapd, the authenticator through the stand-in
# controller and hostapd, scans and station lists from python-built records;
# fuzzers for the scan-results buffer and the station records.
gw_add_test(wl_ap_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_ap_test.cc LIBS orchcore calllog)
if(TARGET wl_ap_test)
  target_include_directories(wl_ap_test PRIVATE ${GW_SOURCE_DIR}/platform)
  add_dependencies(wl_ap_test insmod wl wlconf wlradioctl pc hostapd cli mkbootenv)
endif()
gw_add_fuzzer(wl_scan_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_scan_fuzz.cc LIBS orchcore)
gw_add_fuzzer(wl_sta_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_sta_fuzz.cc LIBS orchcore)
# hostapd's file from the driver layer served by Debian's hostapd on a
# mac80211_hwsim radio to wpa_supplicant on the other: only in the bed.
gw_add_orch_test(wl_hostapd_bed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_hostapd_bed_test.cc)
if(TARGET wl_hostapd_bed_test)
  set_tests_properties(wl_hostapd_bed_test PROPERTIES DISABLED TRUE)
  gw_add_bed_test(wl_hostapd_bed PROGRAM wl_hostapd_bed_test)
endif()
