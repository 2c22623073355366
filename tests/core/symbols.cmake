# Tests of the symbol tables and symbol definitions: the definition tests build their tapes with
# the test-tape writer; the end-to-end ones load the real libqv.so (path in QV_LIBQV_PATH).
file(GLOB _sym_tests CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_symbols*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_symbol_defs*.cpp)
foreach(_t ${_sym_tests})
  get_filename_component(_n ${_t} NAME_WE)
  if(TARGET core_${_n})
    target_link_libraries(core_${_n} PRIVATE qv_tapewriter)
    add_dependencies(core_${_n} qv)
    target_compile_definitions(core_${_n} PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
  endif()
endforeach()
