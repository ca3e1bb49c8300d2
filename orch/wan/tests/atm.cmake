# The ATM chain from outside: pvc and rfc2684 in orch-probe inside a
# namespace box, the probe standing in for the DSL line; the xtm layer's
# traffic descriptor parser under libFuzzer.
gw_add_orch_test(atm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/atm_test.cc LIBS calllog xtmcfg)
if(TARGET atm_test)
  add_dependencies(atm_test nasd xtmctl)
endif()
gw_add_fuzzer(xtm_tdte_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/xtm_tdte_fuzz.cc LIBS orchcore)
