# The TR-069 module from outside (orch-probe, pc, a fake agent, real
# iptables, the queue through python), and a fuzzer of its file readers.
gw_add_orch_test(tr069_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tr069_test.cc LIBS calllog)
if(TARGET tr069_test)
  add_dependencies(tr069_test pc nvs_tool tr069_upgrade)
endif()
gw_add_fuzzer(tr069_files_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tr069_files_fuzz.cc LIBS orchcore)
# The factory reset's round trip in the sandbox of scripts/run.sh.
gw_add_sandbox_test(tr069_sandbox_test tr069_sandbox_test.sh)
