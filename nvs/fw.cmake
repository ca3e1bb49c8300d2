# Firmware images, packets and the firmware writer: part of the nvs library,
# with their tests and fuzzers.
target_sources(nvs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fwimage.cc ${CMAKE_CURRENT_LIST_DIR}/fwpacket.cc
  ${CMAKE_CURRENT_LIST_DIR}/fwwrite.cc ${CMAKE_CURRENT_LIST_DIR}/fwscript.cc)

add_executable(fw_driver tests/fw_driver.cc)
target_link_libraries(fw_driver PRIVATE nvs)
set_target_properties(fw_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

gw_add_test(fw_image_test SOURCES tests/fw_image_test.cc tests/testroot.cc LIBS nvs)
gw_add_test(fw_write_test SOURCES tests/fw_write_test.cc tests/testroot.cc LIBS nvs)
if(TARGET fw_write_test)
  add_dependencies(fw_write_test mkbootenv env_test)
  add_dependencies(fw_image_test fw_driver)
  target_compile_definitions(fw_image_test PRIVATE FW_DRIVER="$<TARGET_FILE:fw_driver>")
endif()
gw_add_fuzzer(fw_image_fuzz SOURCES tests/fw_image_fuzz.cc LIBS nvs)
gw_add_fuzzer(fw_packet_fuzz SOURCES tests/fw_packet_fuzz.cc LIBS nvs)
gw_add_fuzzer(fw_script_fuzz SOURCES tests/fw_script_fuzz.cc LIBS nvs)
