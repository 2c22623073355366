# The decode benchmark writes a synthetic session with the test-tape writer and runs it through
# the real libqv.so (dlopen), as a client does.
if(TARGET bench_decode)
  add_dependencies(bench_decode qv)
  target_compile_definitions(bench_decode PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
  target_link_libraries(bench_decode PRIVATE qv_tapewriter)
endif()
