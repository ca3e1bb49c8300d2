# The LAN's DHCP server pools, the dnsmasq DHCP process, the DNS proxy and
# the DHCP relay from outside: orch-probe and the stand-in controller in a
# box, the real dnsmasq and dhcrelay through the device's wrappers, a LAN
# host and a provider joined by veths.
gw_add_orch_test(dhcps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dhcps_test.cc LIBS calllog)
if(TARGET dhcps_test)
  add_dependencies(dhcps_test pc dnsmasq dhcprelay)
  set_tests_properties(dhcps_test PROPERTIES TIMEOUT 900)
endif()
# The sandbox of scripts/run.sh: a LAN host's lease and DNS answer.
gw_add_sandbox_test(dhcps_sandbox_test dhcps_sandbox_test.sh SHARED)
