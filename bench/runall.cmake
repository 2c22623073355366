# bench/run-all.sh finds the programs it runs through <build>/bench/run-all.env (shell
# assignments, written at generation time).
if(TARGET qv AND TARGET bench_decode)
  set(_run_all_env "QV_LIBQV='$<TARGET_FILE:qv>'\nQV_BENCH_BIN='$<TARGET_FILE_DIR:bench_decode>'\n")
  if(TARGET Yarmic AND TARGET bench_python_c)
    string(APPEND _run_all_env "QV_PYTHONPATH='$<TARGET_FILE_DIR:Yarmic>'\n"
                               "QV_PYTHON='${Python3_EXECUTABLE}'\n"
                               "QV_PY_C_CLIENT='$<TARGET_FILE:bench_python_c>'\n")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/run-all.env CONTENT "${_run_all_env}")
endif()
