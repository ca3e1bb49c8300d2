# The parameter RPCs: SetParameterValues, GetParameterValues,
# GetParameterNames, GetRPCMethods, AddObject and DeleteObject, in this
# process and in a whole session against the scripted ACS.
target_sources(agentdevstub PRIVATE ${AGENT_TESTS}/devstub/rpcstub.cc)

gw_add_test(agent_rpc_test SOURCES ${AGENT_TESTS}/agent_rpc_test.cc ${GW_SOURCE_DIR}/nvs/tests/testroot.cc
  LIBS agentdevstub agentengine nvs)
agent_dev_func_table(agent_rpc_test ${DEVSTUB_LIST})
if(TARGET agent_rpc_test)
  target_include_directories(agent_rpc_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests)
endif()

agent_session_program(agent_rpc_session_test)

# The attribute RPCs, the queue commands and the connection-request server.
agent_session_program(agent_attr_test)
agent_session_program(agent_mq_test)
agent_session_program(agent_crs_test)
gw_add_fuzzer(agent_mq_fuzz SOURCES ${AGENT_TESTS}/mq_fuzz.cc LIBS agentdevstub agentengine)
agent_dev_func_table(agent_mq_fuzz ${DEVSTUB_LIST})
gw_add_fuzzer(agent_crs_fuzz SOURCES ${AGENT_TESTS}/crs_fuzz.cc LIBS agentdevstub agentengine)
agent_dev_func_table(agent_crs_fuzz ${DEVSTUB_LIST})

# Deferred tasks, Reboot, FactoryReset, ScheduleInform, TransferComplete and
# the resume of unfinished work.
gw_add_test(agent_task_unit_test SOURCES ${AGENT_TESTS}/agent_task_unit_test.cc ${GW_SOURCE_DIR}/nvs/tests/testroot.cc
  LIBS agentdevstub agentengine nvs)
agent_dev_func_table(agent_task_unit_test ${DEVSTUB_LIST})
if(TARGET agent_task_unit_test)
  target_include_directories(agent_task_unit_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests)
endif()
agent_session_program(agent_task_test)
if(TARGET agent_task_test)
  add_dependencies(agent_task_test dlconfwrite)
endif()
gw_add_fuzzer(agent_taskfile_fuzz SOURCES ${AGENT_TESTS}/taskfile_fuzz.cc LIBS agentdevstub agentengine)
agent_dev_func_table(agent_taskfile_fuzz ${DEVSTUB_LIST})
