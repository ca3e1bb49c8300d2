# Network utilities: namespace tests against the kernel and ip, and the
# fuzzer of the DNS answer parser.
gw_add_test(netlib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlib_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/orch_fixture.cc LIBS orchcore nsbox)
gw_add_fuzzer(netlib_dns_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlib_dns_fuzz.cc LIBS orchcore)

# The sandbox of scripts/run.sh, run from the programs of this build.
if(NOT GW_FUZZ)
  add_test(NAME netlib_sandbox_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/netlib_sandbox_test.sh ${GW_SOURCE_DIR} ${GW_BIN_DIR})
  set_tests_properties(netlib_sandbox_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 COST 155)
  # A new user's sandbox: the factory boot's lines, the hosts' processes,
  # the wrappers' usage and the README's first session.
  add_test(NAME sandbox_readme_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sandbox_readme_test.sh ${GW_SOURCE_DIR} ${GW_BIN_DIR})
  set_tests_properties(sandbox_readme_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 COST 170)
endif()
