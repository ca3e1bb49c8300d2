# The web UI and captive portal managers from outside (orch-probe, pc, the
# httpd wrapper with Debian's busybox, curl from a namespace of its own,
# xmllint), and a fuzzer of the session values httpd hands over.
gw_add_orch_test(webui_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webui_test.cc LIBS calllog nvs)
if(TARGET webui_test)
  target_include_directories(webui_test PRIVATE ${GW_SOURCE_DIR}/orch/lan/tests)
  add_dependencies(webui_test pc httpd)
endif()
gw_add_fuzzer(webui_session_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/webui_session_fuzz.cc LIBS orchcore)
# What a browser on a LAN host sees of the captive portal in the shared
# sandbox of scripts/run.sh, the WAN released and renewed.
gw_add_sandbox_test(captive_sandbox_test captive_sandbox_test.sh SHARED)
# The web server under a LAN host's few hundred idle connections.
gw_add_sandbox_test(httpd_sandbox_test httpd_sandbox_test.sh SHARED)
