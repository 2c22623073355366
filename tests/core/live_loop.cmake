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
