# The CWMP codec: SOAP, HTTP and authentication.
if(NOT GW_FUZZ)
  add_executable(cwmp-probe ${CMAKE_CURRENT_LIST_DIR}/cwmp_probe.cc)
  target_link_libraries(cwmp-probe PRIVATE agentengine)
endif()
gw_add_test(agent_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cc ${GW_SOURCE_DIR}/nvs/tests/testroot.cc
  LIBS agentengine nvs)
if(TARGET agent_codec_test)
  target_include_directories(agent_codec_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests)
endif()
gw_add_fuzzer(agent_http_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_fuzz.cc LIBS agentengine)
gw_add_fuzzer(agent_soap_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_fuzz.cc LIBS agentengine)
gw_add_fuzzer(agent_base64_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_fuzz.cc LIBS agentengine)
gw_add_test(agent_codec_peers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_peers_test.cc
  ${GW_SOURCE_DIR}/nvs/tests/testroot.cc LIBS nvs)
if(TARGET agent_codec_peers_test)
  target_include_directories(agent_codec_peers_test PRIVATE ${GW_SOURCE_DIR}/nvs/tests ${GW_SOURCE_DIR}/tools/xferdiag/tests)
  add_dependencies(agent_codec_peers_test cwmp-probe)
endif()
