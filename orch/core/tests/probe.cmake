# The event probe of orch-probe (defined in spine.cmake), driven with cli.
gw_add_test(orch_probe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe_test.cc ${CMAKE_CURRENT_LIST_DIR}/orch_fixture.cc
  LIBS orchcore nsbox)
if(TARGET orch_probe_test)
  target_compile_definitions(orch_probe_test PRIVATE ORCH_PROBE_BIN="$<TARGET_FILE:orch-probe>")
  add_dependencies(orch_probe_test orch-probe cli)
  if(EXISTS ${GW_SOURCE_DIR}/platform/env_test/CMakeLists.txt)
    add_dependencies(orch_probe_test mkbootenv) # scripts/mkroot runs it
  endif()
endif()
