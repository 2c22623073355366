# The saved-state run tests also make their tapes with the test-tape writer (channel set-ups).
if(TARGET core_test_run_state AND TARGET qv_tapewriter)
  target_link_libraries(core_test_run_state PRIVATE qv_tapewriter)
  target_compile_definitions(core_test_run_state PRIVATE QV_STATE_SAMPLE_TAPES=1)
endif()
