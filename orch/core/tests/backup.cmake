# Configuration backup, restore and merge: the commands of cfgmgr-0 over
# orch's socket, the checks of the rules walk in-process, and the fuzzer of
# the backup file check.
if(NOT GW_FUZZ)
  gw_add_test(backup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_test.cc ${CMAKE_CURRENT_LIST_DIR}/config_fixture.cc
    ${CMAKE_CURRENT_LIST_DIR}/orch_fixture.cc LIBS orchcore nsbox)
  target_compile_definitions(backup_test PRIVATE ORCH_BIN="$<TARGET_FILE:orch>")
  add_dependencies(backup_test orch)
  if(EXISTS ${GW_SOURCE_DIR}/platform/env_test/CMakeLists.txt)
    add_dependencies(backup_test mkbootenv) # scripts/mkroot runs it
  endif()
endif()
gw_add_fuzzer(backup_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_file_fuzz.cc LIBS orchcore)
