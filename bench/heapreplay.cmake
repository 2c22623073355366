# The heap's request replay for instruction counts (see heap_replay.cpp); built with the benchmarks.
if(TARGET bench_heap)
  add_executable(heap_replay ${CMAKE_CURRENT_SOURCE_DIR}/heap_replay.cpp)
  target_link_libraries(heap_replay PRIVATE qv_memory qv_runtime qv_shared)
  target_include_directories(heap_replay PRIVATE ${QV_ROOT} ${QV_ROOT}/include)
endif()
