# Device layer of the boot-environment module over the klayer (user-space
# build); bootenv_glue_linux.c is for the target kernel only. Included by
# this folder's CMakeLists.txt.
add_library(bootenv_dev STATIC ${CMAKE_CURRENT_LIST_DIR}/bootenv_dev.c)
target_include_directories(bootenv_dev PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bootenv_dev PUBLIC bootenv_core klayer)

gw_add_test(bootenv_dev_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bootenv_dev_test.cc LIBS bootenv_dev)
