# agent_dev_func_table(TARGET LIST)
#   Generates dev_func_table from a device layer's list of device functions
#   and adds it to TARGET. The list has one row per line, "name function",
#   in any order; "include header.h" lines name the headers that declare
#   the functions; "#" starts a comment line. The rows are sorted in strcmp
#   order of the names; a name may fill several rows only with one function,
#   and a name bound to two functions stops the build.
function(agent_dev_func_table target list)
  set(AGENT_DEV_FUNC_GENERATOR ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gen_dev_func_table.cmake)
  if(NOT TARGET ${target})
    return()
  endif()
  get_filename_component(list ${list} ABSOLUTE)
  # The tests that share a test program share its one table.
  get_target_property(program ${target} GW_TEST_PROGRAM)
  if(program)
    get_property(program_list TARGET ${program} PROPERTY GW_DEV_FUNC_LIST)
    if(program_list)
      if(NOT program_list STREQUAL list)
        message(FATAL_ERROR "${target}: ${program} already has the table of ${program_list}")
      endif()
      return()
    endif()
    set_property(TARGET ${program} PROPERTY GW_DEV_FUNC_LIST ${list})
    set(target ${program})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_dev_func_table.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list} -DOUT=${out} -P ${AGENT_DEV_FUNC_GENERATOR}
    DEPENDS ${list} ${AGENT_DEV_FUNC_GENERATOR}
    COMMENT "Generating the device-function table of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # The list was checked once when configuring too, so a bad list is
  # reported before anything is built.
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIST=${list} -DOUT=${out}.check -P ${AGENT_DEV_FUNC_GENERATOR}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${err}")
  endif()
  file(REMOVE ${out}.check)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
endfunction()
