# The ping diagnostic and TR-143 managers from outside (orch-probe, pc, the
# ping stand-in over Debian's ping, xferdiag against python's HTTP server,
# tcpdump in a peer, agent's queue through python), and a fuzzer of the
# ping report parsers.
gw_add_orch_test(diagnostic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_test.cc LIBS calllog)
if(TARGET diagnostic_test)
  add_dependencies(diagnostic_test pc ping xferdiag)
endif()
gw_add_fuzzer(diagnostic_report_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_report_fuzz.cc LIBS orchcore)
# A ping of the provider in the sandbox of scripts/run.sh.
if(NOT GW_FUZZ)
  add_test(NAME diagnostic_sandbox_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/diagnostic_sandbox_test.sh ${GW_SOURCE_DIR} ${GW_BIN_DIR})
  set_tests_properties(diagnostic_sandbox_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 COST 120)
endif()
