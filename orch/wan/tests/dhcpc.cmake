# The dhcpc manager from outside: orch-probe and the stand-in controller in
# a namespace box; the real client (the udhcpc wrapper over busybox) against
# Debian's dnsmasq, and a scenario client for the report cases. The back-off
# case waits out real timers and runs as its own entry.
gw_add_orch_test(dhcpc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dhcpc_test.cc LIBS calllog)
if(TARGET dhcpc_test)
  add_dependencies(dhcpc_test pc udhcpc)
  set_tests_properties(dhcpc_test PROPERTIES ENVIRONMENT "GTEST_FILTER=-Dhcpc.ClientThatEndsAtOnceBacksOff")
  add_test(NAME dhcpc_test.backoff COMMAND dhcpc_test --gtest_filter=Dhcpc.ClientThatEndsAtOnceBacksOff)
endif()
