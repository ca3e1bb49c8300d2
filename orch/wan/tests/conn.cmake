# The conn manager from outside: orch-probe and the stand-in controller in a
# namespace box with its own host name.
gw_add_orch_test(conn_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_test.cc LIBS calllog)
if(TARGET conn_test)
  add_dependencies(conn_test pc telnetd)
endif()
