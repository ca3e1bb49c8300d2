# The static manager from outside: orch-probe in a namespace box.
gw_add_orch_test(static_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/static_test.cc)
