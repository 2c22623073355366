# The synthetic session read back by the real libqv.so, and the README's main job run with the
# writer's program and the example client.
qv_tests_with_libqv(tools test_tapewriter_session.cpp)
if(TARGET tools_test_tapewriter_session)
  add_dependencies(tools_test_tapewriter_session qv_tapewriter_cli qv_replay)
  target_compile_definitions(tools_test_tapewriter_session PRIVATE
    QV_TAPEWRITER_CLI="$<TARGET_FILE:qv_tapewriter_cli>" QV_REPLAY="$<TARGET_FILE:qv_replay>")
endif()
