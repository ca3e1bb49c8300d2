# The wireless LEDs over the emulated LED library and its call log.
gw_add_test(wl_led_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wl_led_test.cc LIBS orchcore calllog)
