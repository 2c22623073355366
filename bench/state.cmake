# The saved-state benchmark runs tapes through the real libqv.so (dlopen), as a client does, and
# makes its trading session with the test-tape writer.
# The tests' library loader needs GoogleTest, which is looked for here too when the tests are off.
if(TARGET bench_state AND NOT TARGET GTest::gtest)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    set_target_properties(bench_state PROPERTIES EXCLUDE_FROM_ALL ON)
    message(STATUS "bench_state is left out: it needs GoogleTest")
  endif()
endif()
if(TARGET bench_state AND TARGET GTest::gtest)
  add_dependencies(bench_state qv)
  target_compile_definitions(bench_state PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
  target_include_directories(bench_state PRIVATE ${QV_ROOT}/tests/core)
  # The library loader of the tests reports a failed load through GoogleTest.
  target_link_libraries(bench_state PRIVATE GTest::gtest)
  if(TARGET qv_tapewriter)
    target_link_libraries(bench_state PRIVATE qv_tapewriter)
    target_compile_definitions(bench_state PRIVATE QV_BENCH_SESSION=1)
  endif()
endif()
