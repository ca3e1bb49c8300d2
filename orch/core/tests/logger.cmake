# The logger: in-process against a real configuration, the util-linux logger
# and the stand-in klogd (platform/klogd, defined later); and a fuzzer for its
# syslog input.
gw_add_test(logger_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_test.cc LIBS orchcore)
if(TARGET logger_test)
  add_dependencies(logger_test klogd)
endif()
gw_add_fuzzer(logger_syslog_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_syslog_fuzz.cc LIBS orchcore)
