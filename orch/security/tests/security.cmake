# The security manager from outside: orch-probe in a namespace box, the
# probe standing in for the LAN, WAN and time instances, iptables-save
# reading what the box's tables hold.
gw_add_orch_test(security_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cc)
gw_add_test(security_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_unit_test.cc LIBS orchcore)
gw_add_fuzzer(security_keys_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_keys_fuzz.cc LIBS orchcore)
