# The pppox manager from outside: orch-probe and the stand-in controller in
# a namespace box, the probe standing in for the lower layers, the pppd
# stand-in playing the peer.
gw_add_orch_test(pppox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pppox_test.cc LIBS calllog)
if(TARGET pppox_test)
  add_dependencies(pppox_test pc pppd)
  # The back-off and lower-layer cases wait out real timers: each runs as
  # its own entry so that ctest runs them side by side (each has its own
  # device root); every other case stays in pppox_test.
  set(slow Pppox.BacksOffAfterFailuresAndNamesTheExitReason Pppox.FollowsTheLowerLayerTheControllerAndTheCommands)
  list(JOIN slow ":" slow_filter)
  set_tests_properties(pppox_test PROPERTIES ENVIRONMENT "GTEST_FILTER=-${slow_filter}")
  foreach(t ${slow})
    add_test(NAME pppox_test.${t} COMMAND pppox_test --gtest_filter=${t})
  endforeach()
endif()
# The same path on a real kernel: Debian's pppd against pppoe-server, run
# by scripts/kguest bed (skipped elsewhere).
gw_add_orch_test(pppox_bed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pppox_bed_test.cc)
if(TARGET pppox_bed_test)
  add_dependencies(pppox_bed_test pc)
  set_tests_properties(pppox_bed_test PROPERTIES LABELS bed RUN_SERIAL TRUE)
endif()
