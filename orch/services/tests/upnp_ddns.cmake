# The UPnP and dynamic DNS managers from outside on one gateway (orch-probe,
# pc, the fake miniupnpd and the stand-in ddnsd, the box's iptables, the
# queue through python), and a fuzzer of ddnsd's report value and cache.
gw_add_orch_test(upnp_ddns_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_ddns_test.cc LIBS calllog nvs)
if(TARGET upnp_ddns_test)
  target_include_directories(upnp_ddns_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
  add_dependencies(upnp_ddns_test pc miniupnpd ddnsd)
endif()
gw_add_fuzzer(ddns_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddns_text_fuzz.cc LIBS orchcore)
