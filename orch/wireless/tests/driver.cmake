# The radio side of the wireless driver layer, in a network namespace of the
# test program's own with the emulated radio; the /proc/net/dev reader's
# fuzzer.
gw_add_test(wl_driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_driver_test.cc LIBS orchcore calllog)
if(TARGET wl_driver_test)
  target_include_directories(wl_driver_test PRIVATE ${GW_SOURCE_DIR}/platform)
  add_dependencies(wl_driver_test insmod wl wlconf wlradioctl)
endif()
gw_add_fuzzer(wl_netdev_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_netdev_fuzz.cc LIBS orchcore)
