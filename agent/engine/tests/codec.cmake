# The CWMP codec: SOAP, HTTP and authentication. The programs link the test
# device layer, which answers the ACS settings.
if(NOT GW_FUZZ)
  add_executable(cwmp-probe ${AGENT_TESTS}/cwmp_probe.cc)
  target_link_libraries(cwmp-probe PRIVATE agentdevstub agentengine)
  agent_dev_func_table(cwmp-probe ${DEVSTUB_LIST})
endif()

gw_add_test(agent_codec_test SOURCES ${AGENT_TESTS}/codec_test.cc ${GW_SOURCE_DIR}/nvs/tests/testroot.cc
  LIBS agentdevstub agentengine nvs)
agent_dev_func_table(agent_codec_test ${DEVSTUB_LIST})
if(TARGET agent_codec_test)
  target_include_directories(agent_codec_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests)
endif()

gw_add_test(agent_codec_peers_test SOURCES ${AGENT_TESTS}/codec_peers_test.cc
  ${GW_SOURCE_DIR}/nvs/tests/testroot.cc LIBS nvs)
if(TARGET agent_codec_peers_test)
  target_include_directories(agent_codec_peers_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests ${GW_SOURCE_DIR}/tools/xferdiag/tests)
  add_dependencies(agent_codec_peers_test cwmp-probe)
endif()

gw_add_fuzzer(agent_http_fuzz SOURCES ${AGENT_TESTS}/http_fuzz.cc LIBS agentdevstub agentengine)
agent_dev_func_table(agent_http_fuzz ${DEVSTUB_LIST})
gw_add_fuzzer(agent_soap_fuzz SOURCES ${AGENT_TESTS}/soap_fuzz.cc LIBS agentdevstub agentengine)
agent_dev_func_table(agent_soap_fuzz ${DEVSTUB_LIST})
gw_add_fuzzer(agent_base64_fuzz SOURCES ${AGENT_TESTS}/base64_fuzz.cc LIBS agentengine)
