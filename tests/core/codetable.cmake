# The code-table tests also run the encoder of the write side.
if(TARGET core_test_codetable)
  target_link_libraries(core_test_codetable PRIVATE qv_codewriter)
endif()
