# The dhcpc manager from outside: orch-probe and the stand-in controller in
# a namespace box; the real client (the udhcpc wrapper over busybox) against
# Debian's dnsmasq, and a scenario client for the report cases. The cases
# wait out real timers: the lease and back-off cases run as entries of
# their own, side by side (each has its own device root).
gw_add_orch_test(dhcpc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dhcpc_test.cc LIBS calllog)
if(TARGET dhcpc_test)
  add_dependencies(dhcpc_test pc udhcpc)
  set(slow Dhcpc.LeaseFromDnsmasqThroughTheRealClient Dhcpc.ClientThatEndsAtOnceBacksOff)
  list(JOIN slow ":" slow_filter)
  set_tests_properties(dhcpc_test PROPERTIES ENVIRONMENT "GTEST_FILTER=-${slow_filter}")
  foreach(t ${slow})
    add_test(NAME dhcpc_test.${t} COMMAND dhcpc_test --gtest_filter=${t})
  endforeach()
endif()
gw_add_fuzzer(dhcpc_route_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dhcpc_route_fuzz.cc LIBS orchcore)
