# The ping diagnostic and TR-143 managers from outside (orch-probe, pc, the
# ping stand-in over Debian's ping, xferdiag against python's HTTP server,
# tcpdump in a peer, agent's queue through python), and a fuzzer of the
# ping report parsers.
gw_add_orch_test(diagnostic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_test.cc LIBS calllog)
if(TARGET diagnostic_test)
  add_dependencies(diagnostic_test pc ping xferdiag)
endif()
gw_add_fuzzer(diagnostic_report_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_report_fuzz.cc LIBS orchcore)
# A ping of the provider in the shared sandbox of scripts/run.sh.
gw_add_sandbox_test(diagnostic_sandbox_test diagnostic_sandbox_test.sh SHARED)
