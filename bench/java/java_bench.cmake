# The Java-against-C benchmark (not run by CTest): `cmake --build <dir> --target bench_java`.
add_executable(qv_bench_c_callback ${QV_ROOT}/bench/java/qv_bench_c_callback.cpp)
target_link_libraries(qv_bench_c_callback PRIVATE qv_sdk)
set(_bench_java_out ${CMAKE_BINARY_DIR}/bench/java/classes)
add_custom_command(
  OUTPUT ${_bench_java_out}/net/velto/YarmicBench.class
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_bench_java_out}
  COMMAND ${Java_JAVAC_EXECUTABLE} -d ${_bench_java_out}
          ${QV_ROOT}/tests/java/net/velto/YarmicClass.java ${QV_ROOT}/bench/java/net/velto/YarmicBench.java
  DEPENDS ${QV_ROOT}/tests/java/net/velto/YarmicClass.java ${QV_ROOT}/bench/java/net/velto/YarmicBench.java
  VERBATIM)
add_custom_target(bench_java_classes DEPENDS ${_bench_java_out}/net/velto/YarmicBench.class)
if(TARGET qvfake_full AND TARGET qv_java_mixed_tape)
  add_custom_target(bench_java
    COMMAND bash ${QV_ROOT}/bench/java/run_java_bench.sh ${Java_JAVA_EXECUTABLE} ${_bench_java_out}
            $<TARGET_FILE:YarmicJava> $<TARGET_FILE:qv_bench_c_callback> $<TARGET_FILE:qvfake_full>
            $<TARGET_FILE:qv> $<TARGET_FILE:qv_tapewriter_cli> $<TARGET_FILE:qv_java_mixed_tape>
    DEPENDS bench_java_classes YarmicJava qv_bench_c_callback qvfake_full qv qv_tapewriter_cli
            qv_java_mixed_tape
    USES_TERMINAL VERBATIM)
  # The same with this tree's programs filled in, for bench/run-all.sh:
  #   bash <build>/bench/java/run-java-bench.sh [tape]
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/java/run-java-bench.sh CONTENT
"exec bash '${QV_ROOT}/bench/java/run_java_bench.sh' '${Java_JAVA_EXECUTABLE}' '${_bench_java_out}' \
  '$<TARGET_FILE:YarmicJava>' '$<TARGET_FILE:qv_bench_c_callback>' '$<TARGET_FILE:qvfake_full>' \
  '$<TARGET_FILE:qv>' '$<TARGET_FILE:qv_tapewriter_cli>' '$<TARGET_FILE:qv_java_mixed_tape>' \"$@\"
")
endif()
