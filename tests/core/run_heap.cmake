# The heap-exhaustion run tests write their wide tapes with the test-tape writer.
if(TARGET core_test_run_heap AND TARGET qv_tapewriter)
  target_link_libraries(core_test_run_heap PRIVATE qv_tapewriter)
endif()
