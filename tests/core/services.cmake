# Tests of the callback services (state queries, spins, exclusions, defined strings): tapes from
# the test-tape writer decoded in the test process; the client-level ones load the real libqv.so.
file(GLOB _svc_tests CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_state_queries*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_spin*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_exclusion*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_defined_strings*.cpp)
foreach(_t ${_svc_tests})
  get_filename_component(_n ${_t} NAME_WE)
  if(TARGET core_${_n})
    target_link_libraries(core_${_n} PRIVATE qv_tapewriter)
    add_dependencies(core_${_n} qv)
    target_compile_definitions(core_${_n} PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
  endif()
endforeach()
