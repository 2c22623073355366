# The test-tape writer's tests: each links the writer and zlib (an outside reference for the
# check sums); the command-line test runs the writer's program.
file(GLOB _tapewriter_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_tapewriter*.cpp)
foreach(t ${_tapewriter_tests})
  get_filename_component(n ${t} NAME_WE)
  target_link_libraries(tools_${n} PRIVATE z qv_tapewriter)
endforeach()
if(TARGET tools_test_tapewriter_cli)
  add_dependencies(tools_test_tapewriter_cli qv_tapewriter_cli)
  target_compile_definitions(tools_test_tapewriter_cli PRIVATE
    QV_TAPEWRITER_CLI="$<TARGET_FILE:qv_tapewriter_cli>")
endif()
