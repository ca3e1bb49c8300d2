# The logger: in-process against a real configuration, the util-linux logger
# and the stand-in klogd (platform/klogd, defined later); inside the real orch
# with the stand-in controller; and a fuzzer for its syslog input.
gw_add_test(logger_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_test.cc LIBS orchcore)
if(TARGET logger_test)
  add_dependencies(logger_test klogd)
endif()
gw_add_test(logger_orch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_orch_test.cc ${CMAKE_CURRENT_LIST_DIR}/orch_fixture.cc
  LIBS orchcore nsbox)
if(TARGET logger_orch_test)
  target_compile_definitions(logger_orch_test PRIVATE ORCH_BIN="$<TARGET_FILE:orch>")
  target_include_directories(logger_orch_test PRIVATE ${GW_SOURCE_DIR}/platform/pc)
  add_dependencies(logger_orch_test orch pc klogd)
  if(EXISTS ${GW_SOURCE_DIR}/platform/env_test/CMakeLists.txt)
    add_dependencies(logger_orch_test mkbootenv) # scripts/mkroot runs it
  endif()
endif()
gw_add_fuzzer(logger_syslog_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_syslog_fuzz.cc LIBS orchcore)
