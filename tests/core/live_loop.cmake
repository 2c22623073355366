# The live-loop tests run the test feed (qv_feedsim) in another process and make their tapes with
# the test-tape writer.
if(TARGET core_test_live_loop)
  target_link_libraries(core_test_live_loop PRIVATE qv_tapewriter)
  if(TARGET qv_feedsim)
    add_dependencies(core_test_live_loop qv_feedsim)
    target_compile_definitions(core_test_live_loop PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>")
  endif()
endif()
# The same through the real libqv.so (drv_libqv.cmake gives it the library's path).
if(TARGET core_test_run_live)
  target_link_libraries(core_test_run_live PRIVATE qv_tapewriter)
  if(TARGET qv_feedsim)
    add_dependencies(core_test_run_live qv_feedsim)
    target_compile_definitions(core_test_run_live PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>")
  endif()
endif()
# Live operation under faults: the example client and the test feed in a private /dev/shm.
if(TARGET core_test_run_live_faults)
  target_link_libraries(core_test_run_live_faults PRIVATE qv_tapewriter)
  if(TARGET qv_feedsim AND TARGET qv_replay)
    add_dependencies(core_test_run_live_faults qv_feedsim qv_replay)
    target_compile_definitions(core_test_run_live_faults PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>"
                                                                 QV_REPLAY="$<TARGET_FILE:qv_replay>")
  endif()
endif()
