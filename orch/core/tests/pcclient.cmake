# The process-controller client against a fake and the stand-in controller.
if(TARGET pc)
  gw_add_test(pcclient_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcclient_test.cc LIBS orchcore)
  add_dependencies(pcclient_test pc)
endif()
