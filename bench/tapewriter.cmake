# The tape writer's benchmark: writeSyntheticSession into a tape file.
if(TARGET bench_tapewriter)
  target_link_libraries(bench_tapewriter PRIVATE qv_tapewriter)
endif()
