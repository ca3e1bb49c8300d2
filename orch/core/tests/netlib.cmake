# Network utilities: namespace tests against the kernel and ip, and the
# fuzzer of the DNS answer parser.
gw_add_test(netlib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlib_test.cc LIBS orchcore)
gw_add_fuzzer(netlib_dns_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlib_dns_fuzz.cc LIBS orchcore)
