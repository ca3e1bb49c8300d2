# The event probe of orch-probe (defined in spine.cmake), driven with cli.
gw_add_orch_test(orch_probe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe_test.cc)
