# The process-controller client against a fake and the stand-in controller
# (platform/pc, defined later in the build).
gw_add_test(pcclient_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcclient_test.cc LIBS orchcore)
if(TARGET pcclient_test)
  target_include_directories(pcclient_test PRIVATE ${GW_SOURCE_DIR}/platform/pc)
  add_dependencies(pcclient_test pc)
endif()
gw_add_fuzzer(pcclient_report_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcclient_report_fuzz.cc LIBS orchcore)
