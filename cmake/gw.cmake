# Helpers shared by every folder.
#
# gw_add_test(NAME SOURCES a.cc ... LIBS lib ... [LABELS l] [RUN_SERIAL])
#   A GoogleTest program run by CTest as the test NAME. The tests find the
#   built programs through the GW_BIN_DIR and GW_SOURCE_DIR definitions.
#   The tests of one folder that link the same libraries link into one
#   program, <folder>_tests[_N] in build/tests, so each link is paid once:
#   NAME is then an object library of its sources (target_compile_definitions,
#   target_include_directories and add_dependencies work on it as before),
#   and the test NAME runs that program with a flag file
#   (tests/units/NAME.flags) whose --gtest_filter selects exactly NAME's
#   suites. After each link cmake/gw_test_list.cmake lists the program's
#   cases and writes the flag files; it stops the build when a case belongs
#   to no test or to two, or when a test would select none. A helper source
#   several tests of a program name (a fixture) is compiled once, with the
#   first of them. A test keeps a program of its own when it is named in
#   GW_TEST_ALONE or when a source of it has a main, a global test
#   environment or its own operator new: those act on every case of a
#   program.
#
# gw_add_fuzzer(NAME SOURCES a.cc ... LIBS lib ...)
#   A libFuzzer target (LLVMFuzzerTestOneInput). In a gcc build it is
#   linked with a small driver and run by CTest over its seed corpus
#   (tests/corpus/NAME beside the CMakeLists) and a batch of pseudo-random
#   inputs; in a clang sanitizer build (or with GW_FUZZ=ON) it is a real
#   fuzzer, run for GW_FUZZ_SECONDS by CTest (GW_FUZZ_RUN_SECONDS from the
#   environment, when set, instead) and labelled "fuzz"; an input counts as
#   hung after GW_FUZZ_TIMEOUT seconds (from the environment, default 10);
#   a file named by GW_FUZZ_STOP_FILE ends the run early once it holds a
#   byte (libFuzzer's -stop_file: the run ends as its time would).

set(GW_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzzer runs under CTest in a clang build")

# The longest tests start first: a clean clone has no timing data of its
# own, so ctest orders by these costs (seconds of a run of every test, two
# jobs on two cores of a busy machine; sandbox tests included, whose own
# default is 100). A test not listed keeps its own cost (none, or 100 for
# a sandbox test).
set(GW_TEST_COSTS agent_device_sandbox_test:168 wl_hostapd_recover_test:86 sntp_test:73 wl_sandbox_test:70
  tr069_sandbox_test:70 agent_device_cwmp_sandbox_test:69 wl_ap_orch_test:62 dhcps_test:56
  agent_device_wan_acs_sandbox_test:56 sandbox_readme_test:55 httpd_sandbox_test:55 agent_mq_test:51
  wireless_core_requests_test:49 agent_schedule_test:49 dhcpc_test:44 netlib_sandbox_test:41
  http_upgrade_test:41 agent_device_lan_orch_test:41 tr069_test:37 antidos_sandbox_test:37 webui_test:35
  e2e_test:34 agent_redirect_test:32 bridge_vlan_timer_test:26 agent_retry_test:24 radioswitch_test:19
  wireless_core_test:18 wl_wds_orch_test:17 wireless_bringup_test:17 orch_lock_test:15 wan_test:14
  upnp_ddns_test:14 system_test:14 orch_blackbox_test:14 eth_test:14 agent_task_test:14 lan_test:13
  wl_wps_orch_test:12 security_test:12 security_nat_traffic_test:12 security_nat_test:11
  agent_device_wlan_orch_test:11)

# Tests that keep a program of their own although their sources do not say
# so: pppox_test and dhcpc_test run some cases as entries of their own by
# GTEST_FILTER, and one pppox case sees its first pppd killed when the case
# runs in the folder's shared program.
set(GW_TEST_ALONE pppox_test dhcpc_test)

# Test sources of the shared programs include one precompiled header with
# GoogleTest and the standard headers most of them use: parsing gtest.h is
# about half of the compile of a small test source.
option(GW_TEST_PCH "Test sources share one precompiled GoogleTest header" ON)
if(GW_TEST_PCH AND NOT GW_FUZZ)
  add_library(gw_test_pch OBJECT ${GW_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(gw_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(gw_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <fstream>
    <functional> <map> <memory> <set> <sstream> <string> <thread> <vector>)
endif()

# Test sources are not what the fuzzers explore: in a clang sanitizer build
# they go without the fuzzers' coverage instrumentation, which is about a
# sixth of their compile. The libraries they test keep it.
function(_gw_no_fuzz_coverage target)
  if(GW_LIBFUZZER)
    get_target_property(opts ${target} COMPILE_OPTIONS)
    if(opts)
      list(REMOVE_ITEM opts -fsanitize=fuzzer-no-link)
      set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS "${opts}")
    endif()
  endif()
endfunction()
if(TARGET gw_test_pch)
  _gw_no_fuzz_coverage(gw_test_pch)
endif()

# What in a test source acts on every case of the program it links into.
set(GW_TEST_OWN_PROGRAM_REGEX "AddGlobalTestEnvironment|int[ \t]+main[ \t]*\\(|operator[ \t]+(new|delete)")

# The program NAME joins (folder and libraries), made on first use; an
# empty result means NAME keeps a program of its own.
function(_gw_test_program out name sources libs)
  set(${out} "" PARENT_SCOPE)
  if(name IN_LIST GW_TEST_ALONE)
    return()
  endif()
  foreach(src ${sources})
    get_filename_component(src ${src} ABSOLUTE)
    if(EXISTS ${src})
      file(STRINGS ${src} hits REGEX "${GW_TEST_OWN_PROGRAM_REGEX}" LIMIT_COUNT 1)
      if(hits)
        return()
      endif()
    endif()
  endforeach()
  file(RELATIVE_PATH rel ${GW_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${rel}" folder)
  list(SORT libs)
  list(REMOVE_DUPLICATES libs)
  string(MD5 key "${folder}|${libs}")
  get_property(prog GLOBAL PROPERTY GW_TEST_PROGRAM_${key})
  if(NOT prog)
    get_property(count GLOBAL PROPERTY GW_TEST_PROGRAM_COUNT_${folder})
    if(count)
      set(prog ${folder}_tests_${count})
      math(EXPR count "${count} + 1")
    else()
      set(prog ${folder}_tests)
      set(count 2)
    endif()
    set_property(GLOBAL PROPERTY GW_TEST_PROGRAM_COUNT_${folder} ${count})
    set_property(GLOBAL PROPERTY GW_TEST_PROGRAM_${key} ${prog})
    set_property(GLOBAL APPEND PROPERTY GW_TEST_PROGRAMS ${prog})
    add_executable(${prog})
    target_link_libraries(${prog} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
    set_target_properties(${prog} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
  set(${out} ${prog} PARENT_SCOPE)
endfunction()

function(gw_add_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(GW_FUZZ)
    return()
  endif()
  _gw_test_program(prog ${name} "${T_SOURCES}" "${T_LIBS}")
  if(NOT prog)
    add_executable(${name} ${T_SOURCES})
    _gw_no_fuzz_coverage(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
  else()
    get_property(known TARGET ${prog} PROPERTY GW_TEST_SOURCES)
    set(own)
    set(all)
    foreach(src ${T_SOURCES})
      get_filename_component(src ${src} ABSOLUTE)
      list(APPEND all ${src})
      if(NOT src IN_LIST known)
        list(APPEND own ${src})
        set_property(TARGET ${prog} APPEND PROPERTY GW_TEST_SOURCES ${src})
      endif()
    endforeach()
    add_library(${name} OBJECT ${own})
    _gw_no_fuzz_coverage(${name})
    target_link_libraries(${name} PUBLIC ${T_LIBS} GTest::gtest Threads::Threads)
    # (C sources would need a C header of their own: such tests go without.)
    if(TARGET gw_test_pch AND NOT own MATCHES "\\.c(;|$)")
      target_precompile_headers(${name} REUSE_FROM gw_test_pch)
    endif()
    set_target_properties(${name} PROPERTIES GW_TEST_PROGRAM ${prog})
    target_link_libraries(${prog} PRIVATE ${name})
    # What the listing after the link needs to write NAME's filter.
    set(units ${CMAKE_BINARY_DIR}/tests/units)
    set(unit ${units}/${name}.cmake)
    file(WRITE ${unit}.new "set(UNIT_NAME [==[${name}]==])\nset(UNIT_SOURCES [==[${all}]==])\n")
    file(COPY_FILE ${unit}.new ${unit} ONLY_IF_DIFFERENT)
    file(REMOVE ${unit}.new)
    set_property(TARGET ${prog} APPEND PROPERTY GW_TEST_UNITS ${unit})
    add_test(NAME ${name} COMMAND ${prog} --gtest_flagfile=${units}/${name}.flags)
    # GoogleTest passes a filter that selects nothing.
    set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "Running 0 tests from")
  endif()
  target_compile_definitions(${name} PRIVATE
    GW_BIN_DIR="${GW_BIN_DIR}" GW_SOURCE_DIR="${GW_SOURCE_DIR}"
    GW_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${GW_SOURCE_DIR}/platform/" in_platform)
  if(GW_SANITIZE AND in_platform EQUAL 0)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT LSAN_OPTIONS=detect_leaks=1)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  _gw_test_cost(${name})
endfunction()

# The test NAME's COST from GW_TEST_COSTS, when it is listed there.
function(_gw_test_cost name)
  foreach(cost ${GW_TEST_COSTS})
    if(cost MATCHES "^${name}:([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# Called once at the end of the top folder: after each link of a shared
# test program its cases are listed and its tests' flag files written.
function(gw_finish_test_programs)
  get_property(progs GLOBAL PROPERTY GW_TEST_PROGRAMS)
  set(script ${GW_SOURCE_DIR}/cmake/gw_test_list.cmake)
  foreach(prog ${progs})
    get_property(units TARGET ${prog} PROPERTY GW_TEST_UNITS)
    get_property(sources TARGET ${prog} PROPERTY GW_TEST_SOURCES)
    list(JOIN units "|" unit_arg)
    set(stamp ${CMAKE_BINARY_DIR}/tests/units/${prog}.listed)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${prog}> -DSTAMP=${stamp}
        "-DUNITS=${unit_arg}" -DBINARY_DIR=${CMAKE_BINARY_DIR}
        "-DOWN_PROGRAM_REGEX=${GW_TEST_OWN_PROGRAM_REGEX}" -P ${script}
      DEPENDS ${prog} ${units} ${sources} ${script}
      COMMENT "Listing the cases of ${prog}"
      VERBATIM)
    add_custom_target(${prog}_list ALL DEPENDS ${stamp})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL gw_finish_test_programs)

# In a clang build the C++ sources of libraries and programs include one
# precompiled header of the standard headers most of them use (about a
# fifth of their compile). clang takes it only into code compiled as it
# was, so there are two: position-independent code for a library, for a
# program, both with the fuzzers' coverage instrumentation of the build; a
# target without that instrumentation, with a header of its own or with C
# sources goes without.
option(GW_STD_PCH "Library and program sources share a precompiled header of standard headers" ON)
if(GW_STD_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_gw_std_headers algorithm atomic cerrno chrono cstdint cstdio cstdlib cstring ctime fstream
    functional map memory set sstream string utility vector)
  foreach(kind lib prog)
    add_library(gw_std_pch_${kind} OBJECT ${GW_SOURCE_DIR}/cmake/std_pch.cc)
    foreach(h ${_gw_std_headers})
      target_precompile_headers(gw_std_pch_${kind} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${h}$<ANGLE-R>>")
    endforeach()
  endforeach()
  # A program's code is position-independent the way an executable's is.
  set_target_properties(gw_std_pch_prog PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(gw_std_pch_prog PRIVATE -fPIE)
endif()

# Every target of the folder DIR and of those below it.
function(_gw_all_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _gw_all_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(gw_use_std_pch)
  if(NOT TARGET gw_std_pch_lib)
    return()
  endif()
  _gw_all_targets(targets ${CMAKE_SOURCE_DIR})
  foreach(t ${targets})
    if(t MATCHES "^gw_(std|test)_pch")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(kind prog)
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      set(kind lib)
    else()
      continue()
    endif()
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    get_target_property(srcs ${t} SOURCES)
    if(NOT pic OR own OR reuse OR NOT srcs OR srcs MATCHES "\\.c(;|$)" OR NOT srcs MATCHES "\\.cc(;|$)")
      continue()
    endif()
    if(GW_LIBFUZZER AND NOT "-fsanitize=fuzzer-no-link" IN_LIST opts)
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM gw_std_pch_${kind})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL gw_use_std_pch)

# In the sanitizer build the platform's stand-ins (its programs in bin/)
# skip the leak check at their exit unless asked
# (cmake/standin_sanitizer.cc): the tests of platform/ ask for it
# (gw_add_test), so a stand-in's leak shows there, while the thousands of
# runs in the gateway's tests do without its cost. Every other program
# keeps it.
function(gw_standin_sanitizer_defaults)
  if(NOT GW_SANITIZE)
    return()
  endif()
  _gw_all_targets(targets ${GW_SOURCE_DIR}/platform)
  add_library(gw_standin_sanitizer OBJECT ${GW_SOURCE_DIR}/cmake/standin_sanitizer.cc)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
    if(type STREQUAL "EXECUTABLE" AND out STREQUAL "${CMAKE_BINARY_DIR}/bin")
      target_link_libraries(${t} PRIVATE gw_standin_sanitizer)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL gw_standin_sanitizer_defaults)

function(gw_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/${name})
  if(GW_FUZZ OR GW_LIBFUZZER)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set(work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
    add_test(NAME ${name}
      COMMAND sh -c "mkdir -p '${work}' && if [ -d '${corpus}' ]; then cp -r '${corpus}'/. '${work}'/; fi && exec '$<TARGET_FILE:${name}>' -max_total_time=\${GW_FUZZ_RUN_SECONDS:-${GW_FUZZ_SECONDS}} -timeout=\${GW_FUZZ_TIMEOUT:-10} -rss_limit_mb=2048 -print_final_stats=1 \${GW_FUZZ_STOP_FILE:+\"-stop_file=\$GW_FUZZ_STOP_FILE\"} '${work}'")
    set_tests_properties(${name} PROPERTIES LABELS fuzz COST ${GW_FUZZ_SECONDS})
  else()
    add_executable(${name} ${F_SOURCES} ${GW_SOURCE_DIR}/cmake/fuzz_driver.cc)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
  endif()
endfunction()

# Adds every child folder of the current one that holds a CMakeLists.txt,
# in name order, so a new tool, module or stand-in joins by existing.
function(gw_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# gw_orch_folder()
#   The start of the CMakeLists.txt of a manager folder of orch (orch/security,
#   orch/wan, orch/lan, orch/wireless, orch/services): every .c/.cc below the
#   folder outside tests/ joins orchcore, so orch, orch-probe, the tests, the
#   fuzzers and bench all link its managers; the folder is on orchcore's
#   include path; each tests/*.cmake adds the folder's tests. register.cc
#   names the managers' create functions.
macro(gw_orch_folder)
  file(GLOB_RECURSE _gw_orch_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER _gw_orch_sources EXCLUDE REGEX "(^|/)tests/")
  list(TRANSFORM _gw_orch_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(_gw_orch_sources)
    target_sources(orchcore PRIVATE ${_gw_orch_sources})
  endif()
  target_include_directories(orchcore PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB _gw_orch_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cmake)
  foreach(_gw_orch_test ${_gw_orch_tests})
    include(${_gw_orch_test})
  endforeach()
endmacro()

# gw_add_orch_test(NAME SOURCES a.cc ... [LIBS lib ...])
#   A black-box test of orch's managers: linked with orchcore, the orch
#   fixture (OrchRoot, Client: orch/core/tests/orch_fixture.h) and the
#   namespace box (nsbox.h); ORCH_BIN and ORCH_PROBE_BIN name the daemons,
#   which are built first, with cli and the device-root tools.
function(gw_add_orch_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  gw_add_test(${name} SOURCES ${T_SOURCES} ${GW_SOURCE_DIR}/orch/core/tests/orch_fixture.cc
    LIBS orchcore nsbox ${T_LIBS})
  if(TARGET ${name})
    target_include_directories(${name} PRIVATE ${GW_SOURCE_DIR}/orch/core/tests)
    target_compile_definitions(${name} PRIVATE ORCH_BIN="$<TARGET_FILE:orch>"
      ORCH_PROBE_BIN="$<TARGET_FILE:orch-probe>")
    add_dependencies(${name} orch orch-probe cli mkbootenv brctl vconfig)
  endif()
endfunction()

# gw_add_bed_test(NAME SCRIPT | NAME PROGRAM TARGET [ARG]... [TIMEOUT S] [SHARED])
#   A test that needs Debian's kernel in the qemu guest of `scripts/kguest
#   bed` (PPP, 802.1Q, radios, multicast routing, module loading), labelled
#   "bed" and run by the guest; elsewhere it skips itself. SCRIPT: a bash
#   script; PROGRAM TARGET: a test program of the build run once more in
#   the bed with GW_BED=1 (the shared program of TARGET with its filter).
#   TIMEOUT: its seconds in the guest when over 120 (stretched there by
#   the guest's deadline scale: it travels as GW_BED_TIMEOUT, since a
#   TIMEOUT property would hold unstretched in the guest's ctest). SHARED:
#   a script on the one sandbox the guest starts for such tests (run after
#   the others).
function(gw_add_bed_test name script)
  if(GW_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "SHARED" "TIMEOUT" "" ${ARGN})
  if(script STREQUAL "PROGRAM")
    set(args ${B_UNPARSED_ARGUMENTS})
    list(POP_FRONT args target)
    # A test that shares its folder's program runs there, by its own
    # filter unless the arguments name cases.
    get_target_property(program ${target} GW_TEST_PROGRAM)
    if(program)
      if(NOT args MATCHES "--gtest_filter=")
        list(PREPEND args --gtest_flagfile=${CMAKE_BINARY_DIR}/tests/units/${target}.flags)
      endif()
      set(target ${program})
    endif()
    add_test(NAME ${name} COMMAND bash ${GW_SOURCE_DIR}/scripts/kguest.d/bed/inbed.sh $<TARGET_FILE:${target}> ${args})
  else()
    add_test(NAME ${name} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  endif()
  set(env "GW_BIN_DIR=${GW_BIN_DIR};GW_SOURCE_DIR=${GW_SOURCE_DIR}")
  if(B_SHARED)
    # the one sandbox of the guest's run (scripts/kguest.d/bed-run.sh)
    list(APPEND env "GW_SHARED_SANDBOX=/tmp/bed-shared-sandbox/state")
  endif()
  if(B_TIMEOUT)
    list(APPEND env "GW_BED_TIMEOUT=${B_TIMEOUT}")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS bed SKIP_RETURN_CODE 77 RUN_SERIAL TRUE ENVIRONMENT "${env}")
endfunction()

# gw_add_sandbox_test(NAME SCRIPT [SHARED] [COST N])
#   A bash test driving the sandbox of scripts/run.sh, run as SCRIPT
#   SOURCE_DIR BIN_DIR. SHARED: it runs on the sandbox that the tests
#   sandbox_shared_start and sandbox_shared_stop bring up and down (ctest's
#   fixture shared_sandbox), one such test at a time, instead of booting
#   its own; it leaves the sandbox as it found it. COST: its cost for
#   ctest's order (default: its entry in GW_TEST_COSTS, else 100).
function(gw_add_sandbox_test name script)
  if(GW_FUZZ)
    return()
  endif()
  cmake_parse_arguments(S "SHARED" "COST" "" ${ARGN})
  set(S_COST_GIVEN ${S_COST})
  if(NOT S_COST)
    set(S_COST 100)
  endif()
  add_test(NAME ${name} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${script} ${GW_SOURCE_DIR} ${GW_BIN_DIR})
  # TIMEOUT is a hang guard only: a sandbox test's own waits stretch with
  # GW_TEST_TIME_SCALE (up to 4 on a busy machine), and its boots with them.
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 COST ${S_COST})
  if(NOT S_COST_GIVEN)
    _gw_test_cost(${name})
  endif()
  if(S_SHARED)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED shared_sandbox RESOURCE_LOCK shared_sandbox
      ENVIRONMENT "GW_SHARED_SANDBOX=${CMAKE_BINARY_DIR}/shared-sandbox/state")
    if(NOT TARGET gw_shared_sandbox_tests)
      # the fixture's two ends, made once
      add_custom_target(gw_shared_sandbox_tests)
      foreach(end start stop)
        add_test(NAME sandbox_shared_${end} COMMAND bash ${GW_SOURCE_DIR}/orch/core/tests/sandbox_shared_test.sh
          ${end} ${GW_SOURCE_DIR} ${GW_BIN_DIR})
        set_tests_properties(sandbox_shared_${end} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 RESOURCE_LOCK shared_sandbox
          ENVIRONMENT "GW_SHARED_SANDBOX=${CMAKE_BINARY_DIR}/shared-sandbox/state")
      endforeach()
      # first of all: the tests that need it wait for it
      set_tests_properties(sandbox_shared_start PROPERTIES FIXTURES_SETUP shared_sandbox COST 1000)
      set_tests_properties(sandbox_shared_stop PROPERTIES FIXTURES_CLEANUP shared_sandbox)
    endif()
  endif()
endfunction()
