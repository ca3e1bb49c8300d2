# The request keys of wireless_ap over the real socket, with the wireless
# core, the emulated radio and the stand-in process controller and hostapd.
gw_add_orch_test(wl_ap_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_ap_keys_test.cc LIBS calllog nvs)
if(TARGET wl_ap_keys_test)
  target_include_directories(wl_ap_keys_test PRIVATE ${GW_SOURCE_DIR}/platform)
  add_dependencies(wl_ap_keys_test insmod wl wlconf wlradioctl ledctl pc hostapd)
endif()
# The wireless_wds manager with the core and the access points, the real
# wdskey against the emulated radio.
gw_add_orch_test(wl_wds_orch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wds_orch_test.cc LIBS calllog nvs)
if(TARGET wl_wds_orch_test)
  target_include_directories(wl_wds_orch_test PRIVATE ${GW_SOURCE_DIR}/platform)
  add_dependencies(wl_wds_orch_test insmod wl wlconf wlradioctl ledctl pc hostapd wdskey)
endif()
# A passphrase set over the socket served by Debian's hostapd on a
# mac80211_hwsim radio to wpa_supplicant on the other: only in the bed.
gw_add_orch_test(wl_ap_keys_bed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_ap_keys_bed_test.cc)
if(TARGET wl_ap_keys_bed_test)
  add_dependencies(wl_ap_keys_bed_test insmod wl wlconf wlradioctl pc)
  set_tests_properties(wl_ap_keys_bed_test PROPERTIES DISABLED TRUE)
  gw_add_bed_test(wl_ap_keys_bed PROGRAM wl_ap_keys_bed_test)
endif()
