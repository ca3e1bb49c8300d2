# File transfers: the configuration file utilities, the download client,
# Download, Upload and the ConfigFile value, in this process against real
# file servers in the program's own network namespace.
gw_add_test(agent_transfer_test SOURCES ${AGENT_TESTS}/agent_transfer_test.cc ${GW_SOURCE_DIR}/nvs/tests/testroot.cc
  LIBS agentdevstub agentengine nvs)
agent_dev_func_table(agent_transfer_test ${DEVSTUB_LIST})
if(TARGET agent_transfer_test)
  target_include_directories(agent_transfer_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests
    ${GW_SOURCE_DIR}/tools/xferdiag/tests)
endif()
gw_add_fuzzer(agent_transfer_fuzz SOURCES ${AGENT_TESTS}/transfer_fuzz.cc LIBS agentdevstub agentengine)
agent_dev_func_table(agent_transfer_fuzz ${DEVSTUB_LIST})
