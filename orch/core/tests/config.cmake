# The configuration service (cfgmgr) and the device manager (devmgr),
# driven over orch's socket with test managers linked into orch-cfgprobe.
if(NOT GW_FUZZ)
  add_executable(orch-cfgprobe ${CMAKE_CURRENT_SOURCE_DIR}/main.cc ${CMAKE_CURRENT_LIST_DIR}/config_probe.cc)
  target_compile_definitions(orch-cfgprobe PRIVATE ORCH_PROBE)
  target_link_libraries(orch-cfgprobe PRIVATE orchcore)
  set_target_properties(orch-cfgprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  foreach(t config_test devmgr_test)
    gw_add_test(${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cc ${CMAKE_CURRENT_LIST_DIR}/config_fixture.cc
      ${CMAKE_CURRENT_LIST_DIR}/orch_fixture.cc LIBS orchcore nsbox)
    target_compile_definitions(${t} PRIVATE ORCH_CFGPROBE_BIN="$<TARGET_FILE:orch-cfgprobe>"
      ORCH_BIN="$<TARGET_FILE:orch>")
    add_dependencies(${t} orch orch-cfgprobe)
    if(EXISTS ${GW_SOURCE_DIR}/platform/env_test/CMakeLists.txt)
      add_dependencies(${t} mkbootenv) # scripts/mkroot runs it
    endif()
  endforeach()
endif()

gw_add_fuzzer(config_cmd_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_cmd_fuzz.cc LIBS orchcore)
