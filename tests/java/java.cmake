# Java tests of libYarmicJava (included from bindings/java): the test class net.velto.YarmicClass
# and its drivers are compiled with javac (with `javac -h` for the header of the natives), then run
# under `java -Xcheck:jni` by CTest. Variants of the class that lack a callback, or hold a heap or
# a too-small buffer, are made from the test class and run in JVMs of their own.
set(QV_JAVA_TESTS ${QV_ROOT}/tests/java)
set(QV_JAVA_OUT ${CMAKE_BINARY_DIR}/tests/java)
file(GLOB _java_srcs CONFIGURE_DEPENDS ${QV_JAVA_TESTS}/net/velto/*.java)
set(_java_stamp ${QV_JAVA_OUT}/classes.stamp)
add_custom_command(
  OUTPUT ${_java_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QV_JAVA_OUT}/classes ${QV_JAVA_OUT}/include ${QV_JAVA_OUT}/variants
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_JAVA_OUT}/classes ${QV_JAVA_OUT}/include
  COMMAND ${Java_JAVAC_EXECUTABLE} -Xlint:all -Werror -d ${QV_JAVA_OUT}/classes -h ${QV_JAVA_OUT}/include ${_java_srcs}
  COMMAND bash ${QV_JAVA_TESTS}/make_variants.sh ${Java_JAVAC_EXECUTABLE} ${QV_JAVA_TESTS} ${QV_JAVA_OUT}/variants
  COMMAND ${CMAKE_COMMAND} -E touch ${_java_stamp}
  DEPENDS ${_java_srcs} ${QV_JAVA_TESTS}/make_variants.sh ${QV_JAVA_TESTS}/variant/VariantMain.java
  COMMENT "javac: Java test classes of net.velto.YarmicClass"
  VERBATIM)
add_custom_target(java_test_classes ALL DEPENDS ${_java_stamp})
if(TARGET qvfake_full)
  add_dependencies(java_test_classes YarmicJava qvfake_full qvfake_noexcl qv qv_replay qv_tapewriter_cli)
endif()

set(_java_env
  JAVA=${Java_JAVA_EXECUTABLE}
  JAVA_CLASSES=${QV_JAVA_OUT}/classes
  JAVA_VARIANTS=${QV_JAVA_OUT}/variants
  JAVA_HEADER=${QV_JAVA_OUT}/include/net_velto_YarmicClass.h
  YARMIC_JAVA_LIB=$<TARGET_FILE:YarmicJava>
  QV_FAKE_FULL=$<TARGET_FILE:qvfake_full>
  QV_FAKE_NOEXCL=$<TARGET_FILE:qvfake_noexcl>
  QV_FAKE_JAVA=$<TARGET_FILE:qvfake_java>
  QV_LIBQV=$<TARGET_FILE:qv>
  QV_REPLAY=$<TARGET_FILE:qv_replay>
  QV_TAPEWRITER=$<TARGET_FILE:qv_tapewriter_cli>
  QV_MIXED_TAPE=$<TARGET_FILE:qv_java_mixed_tape>
  QV_C_RESUME=$<TARGET_FILE:qv_java_c_resume>
  NM=${CMAKE_NM})

add_test(NAME java_exports COMMAND bash ${QV_JAVA_TESTS}/check_exports.sh)
add_test(NAME java_suite COMMAND bash ${QV_JAVA_TESTS}/run_suite.sh suite)
add_test(NAME java_missing_members COMMAND bash ${QV_JAVA_TESTS}/run_suite.sh variants)
set_tests_properties(java_exports java_suite java_missing_members PROPERTIES
  ENVIRONMENT "${_java_env}" TIMEOUT 600 LABELS "java;no_sanitize")

# The Java tests' own scripted decoder library (option messages, the tape's spin, shared atoms,
# listings that stop on the callback's result).
add_library(qvfake_java MODULE ${QV_JAVA_TESTS}/fake/JavaFakeYarmic.cpp)
target_include_directories(qvfake_java PRIVATE ${QV_ROOT}/include)
set_target_properties(qvfake_java PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fakes
  CXX_VISIBILITY_PRESET hidden)
add_dependencies(java_test_classes qvfake_java)

# Native rules of the library that need no JVM (GoogleTest).
qv_add_gtest(java_test_java_bridge
  SOURCES ${QV_JAVA_TESTS}/test_java_bridge.cpp ${QV_ROOT}/bindings/java/YarmicJavaBridge.cpp
  LIBS qv_sdk)
target_include_directories(java_test_java_bridge PRIVATE ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})

# A tape of market messages for the end-to-end test through libqv.so.
add_executable(qv_java_mixed_tape ${QV_JAVA_TESTS}/mixed_tape_main.cpp)
target_link_libraries(qv_java_mixed_tape PRIVATE qv_tapewriter)
add_dependencies(java_test_classes qv_java_mixed_tape)

# The C reference of the save-and-resume test.
add_executable(qv_java_c_resume ${QV_JAVA_TESTS}/c_resume_main.cpp)
target_link_libraries(qv_java_c_resume PRIVATE qv_sdk)
add_dependencies(java_test_classes qv_java_c_resume)
