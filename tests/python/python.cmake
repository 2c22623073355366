# The Python module's tests: pytest under Debian's interpreter, run by CTest. They find the module,
# libqv.so, the fake decoder libraries, the tape writer and the C harness through the environment.
if(TARGET Yarmic)
  if(NOT Python3_EXECUTABLE)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  add_executable(qv_count_harness ${CMAKE_CURRENT_SOURCE_DIR}/python/harness/qv_count_harness.cpp)
  target_include_directories(qv_count_harness PRIVATE ${QV_ROOT})
  target_link_libraries(qv_count_harness PRIVATE qv_sdk)

  add_custom_target(python_test_deps ALL DEPENDS Yarmic qv qvfake_full qvfake_noexcl qvfake_nowait
    qv_tapewriter_cli qv_count_harness qv_replay)
  add_test(NAME python_yarmic
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/python)
  # The interpreter is not built with the sanitizers, so a sanitized module cannot load in it.
  set_tests_properties(python_yarmic PROPERTIES TIMEOUT 900 LABELS no_sanitize ENVIRONMENT
    "PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=$<TARGET_FILE_DIR:Yarmic>;QV_LIBQV=$<TARGET_FILE:qv>;QV_FAKE_FULL=$<TARGET_FILE:qvfake_full>;QV_FAKE_NOEXCL=$<TARGET_FILE:qvfake_noexcl>;QV_FAKE_NOWAIT=$<TARGET_FILE:qvfake_nowait>;QV_TAPEWRITER=$<TARGET_FILE:qv_tapewriter_cli>;QV_HARNESS=$<TARGET_FILE:qv_count_harness>;QV_REPLAY=$<TARGET_FILE:qv_replay>")
endif()
