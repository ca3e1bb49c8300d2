# The pppox manager from outside: orch-probe and the stand-in controller in
# a namespace box, the probe standing in for the lower layers, the pppd
# stand-in playing the peer.
gw_add_orch_test(pppox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pppox_test.cc LIBS calllog)
if(TARGET pppox_test)
  add_dependencies(pppox_test pc pppd)
endif()
