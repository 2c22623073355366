# Every time-and-sales test may load the real libqv.so and write tapes with the test-tape writer.
qv_tests_with_libqv(timeandsales "test_*.cpp")
# The command-line tests run qv_tas itself, as a user does.
if(TARGET timeandsales_test_cli)
  target_compile_definitions(timeandsales_test_cli PRIVATE QV_TAS_PATH="$<TARGET_FILE:qv_tas>")
  add_dependencies(timeandsales_test_cli qv_tas)
endif()
# qv_tas run as a child process.
foreach(_t timeandsales_test_cli_damaged timeandsales_test_cli_mid_run timeandsales_test_cli_heap)
  if(TARGET ${_t})
    add_dependencies(${_t} qv_tas)
    target_compile_definitions(${_t} PRIVATE QV_TAS_PATH="$<TARGET_FILE:qv_tas>")
  endif()
endforeach()
