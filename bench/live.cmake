# The live-loop benchmark runs the test feed (qv_feedsim) and makes its tape with the test-tape
# writer.
if(TARGET bench_live)
  target_link_libraries(bench_live PRIVATE qv_tapewriter)
  if(TARGET qv_feedsim)
    add_dependencies(bench_live qv_feedsim)
    target_compile_definitions(bench_live PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>")
  else()
    target_compile_definitions(bench_live PRIVATE QV_FEEDSIM="qv_feedsim")
  endif()
endif()
