# The command runners and the network gate they apply.
gw_add_test(orch_exec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_test.cc LIBS orchcore)
