# Python module against a C client: `cmake --build <dir> --target bench_python` runs
# bench_python.py on the fake decoder's 3-million-message tape (not run by CTest).
if(TARGET Yarmic AND TARGET qvfake_full)
  if(NOT Python3_EXECUTABLE)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  add_executable(bench_python_c ${QV_ROOT}/tests/python/harness/qv_count_harness.cpp)
  target_include_directories(bench_python_c PRIVATE ${QV_ROOT})
  target_link_libraries(bench_python_c PRIVATE qv_sdk)
  add_custom_target(bench_python
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=$<TARGET_FILE_DIR:Yarmic>
      ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/bench_python.py
      --library $<TARGET_FILE:qvfake_full> --c-client $<TARGET_FILE:bench_python_c>
    DEPENDS Yarmic qvfake_full bench_python_c
    USES_TERMINAL)
endif()
