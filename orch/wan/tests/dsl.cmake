# The DSL line: the chip layer and the statistics scan in-process over the
# emulated driver, the manager from outside (orch-probe in a namespace box).
gw_add_orch_test(dsl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsl_test.cc LIBS bcmadsl)
if(TARGET dsl_test)
  add_dependencies(dsl_test xdslctl dslsim)
endif()
gw_add_fuzzer(dsl_stats_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsl_stats_fuzz.cc LIBS orchcore)
