# The time-and-sales checks benchmark runs the real libqv.so (dlopen) and the program's core, on a
# session from the test-tape writer.
if(TARGET bench_tas_checks)
  if(TARGET ts_core AND TARGET qv_tapewriter)
    add_dependencies(bench_tas_checks qv)
    target_compile_definitions(bench_tas_checks PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
    target_link_libraries(bench_tas_checks PRIVATE ts_core qv_tapewriter)
  else()
    set_target_properties(bench_tas_checks PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
