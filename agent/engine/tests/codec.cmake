# The CWMP codec: SOAP, HTTP and authentication.
if(NOT GW_FUZZ)
  add_executable(cwmp-probe ${CMAKE_CURRENT_LIST_DIR}/cwmp_probe.cc)
  target_link_libraries(cwmp-probe PRIVATE agentengine)
endif()
