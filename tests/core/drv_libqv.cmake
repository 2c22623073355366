# Tests of the run driver, the status messages and the exports load the real libqv.so with
# dlopen; they learn its path from QV_LIBQV_PATH and the tape writer's through QV_TAPEWRITER.
file(GLOB _drv_tests CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_exports*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_run*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_status*.cpp)
foreach(_t ${_drv_tests})
  get_filename_component(_n ${_t} NAME_WE)
  if(TARGET core_${_n})
    add_dependencies(core_${_n} qv)
    target_compile_definitions(core_${_n} PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
    if(TARGET qv_tapewriter_lib)
      target_link_libraries(core_${_n} PRIVATE qv_tapewriter_lib)
      target_compile_definitions(core_${_n} PRIVATE QV_HAVE_TAPEWRITER=1)
    endif()
  endif()
endforeach()
