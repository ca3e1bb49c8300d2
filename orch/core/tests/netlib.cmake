# Network utilities: namespace tests against the kernel and ip, and the
# fuzzer of the DNS answer parser.
gw_add_test(netlib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlib_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/orch_fixture.cc LIBS orchcore nsbox)
gw_add_fuzzer(netlib_dns_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlib_dns_fuzz.cc LIBS orchcore)

# The sandbox of scripts/run.sh, run from the programs of this build.
gw_add_sandbox_test(netlib_sandbox_test netlib_sandbox_test.sh)
# A new user's sandbox: the factory boot's lines, the hosts' processes,
# the wrappers' usage and the README's first session.
gw_add_sandbox_test(sandbox_readme_test sandbox_readme_test.sh)
