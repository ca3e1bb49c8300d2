# The WDS lines of wlan.conf; the fuzzer of their rewrite.
gw_add_test(wl_wds_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wds_test.cc LIBS orchcore)
if(TARGET wl_wds_test)
  add_dependencies(wl_wds_test wdskey)
endif()
gw_add_fuzzer(wl_wds_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_wds_fuzz.cc LIBS orchcore)
