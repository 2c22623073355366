# The code-table benchmark builds its bit streams with the encoder of the write side.
if(TARGET bench_codetable)
  target_link_libraries(bench_codetable PRIVATE qv_codewriter)
endif()
