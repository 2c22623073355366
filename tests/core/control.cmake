# Tests of the channel and control layers: they build their tapes with the test-tape writer; the
# whole-run tests also load the real libqv.so (path in QV_LIBQV_PATH).
file(GLOB _ctl_tests CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_control*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_channel*.cpp)
foreach(_t ${_ctl_tests})
  get_filename_component(_n ${_t} NAME_WE)
  if(TARGET core_${_n})
    target_link_libraries(core_${_n} PRIVATE qv_tapewriter)
    add_dependencies(core_${_n} qv)
    target_compile_definitions(core_${_n} PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
  endif()
endforeach()
