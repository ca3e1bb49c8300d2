# Tests of the core's spine: registry, events, timers, requests, lock,
# timed commands, start-up and the main loop.
set(SPINE_TESTS ${CMAKE_CURRENT_LIST_DIR})

gw_add_test(orch_core_test SOURCES ${SPINE_TESTS}/core_test.cc ${SPINE_TESTS}/payload_c.c LIBS orchcore)

if(NOT GW_FUZZ)
  # orch with the test-only manager "probe" registered after the others.
  add_executable(orch-probe ${CMAKE_CURRENT_SOURCE_DIR}/main.cc ${SPINE_TESTS}/probe_mgr.cc)
  target_compile_definitions(orch-probe PRIVATE ORCH_PROBE)
  target_link_libraries(orch-probe PRIVATE orchcore)
  set_target_properties(orch-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  foreach(t orch_blackbox_test orch_lock_test orch_timing_test)
    gw_add_test(${t} SOURCES ${SPINE_TESTS}/${t}.cc ${SPINE_TESTS}/orch_fixture.cc LIBS orchcore nsbox)
    target_compile_definitions(${t} PRIVATE ORCH_BIN="$<TARGET_FILE:orch>" ORCH_PROBE_BIN="$<TARGET_FILE:orch-probe>")
    add_dependencies(${t} orch orch-probe ledctl)
    if(EXISTS ${GW_SOURCE_DIR}/platform/env_test/CMakeLists.txt)
      add_dependencies(${t} mkbootenv) # scripts/mkroot runs it
    endif()
  endforeach()
endif()

gw_add_fuzzer(orch_request_fuzz SOURCES ${SPINE_TESTS}/request_fuzz.cc LIBS orchcore)
