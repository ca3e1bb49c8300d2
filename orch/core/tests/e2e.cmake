# The gateway as a whole: the built programs together in a device root and a
# network namespace of the test's own.
gw_add_test(e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cc LIBS msgclient nvs nsbox calllog gwinclude)
if(TARGET e2e_test)
  add_dependencies(e2e_test orch pc klogd cli get_config set_config nvs_tool env_test mkbootenv wipegate ledctl)
endif()
