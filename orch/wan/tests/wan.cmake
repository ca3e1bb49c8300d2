# The wan manager from outside: orch-probe in a namespace box, the probe
# standing in for the layer entities.
gw_add_orch_test(wan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wan_test.cc LIBS calllog)
gw_add_fuzzer(wan_entity_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wan_entity_fuzz.cc LIBS orchcore)
