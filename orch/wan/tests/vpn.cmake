# The vpn manager and its PPTP driver from outside: orch-probe, the stand-in
# controller and pppd in a namespace box.
gw_add_orch_test(vpn_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vpn_test.cc LIBS calllog)
if(TARGET vpn_test)
  add_dependencies(vpn_test pc pppd killall insmod rmmod)
endif()
