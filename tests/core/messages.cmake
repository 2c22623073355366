# Tests of the message layer: tapes from the test-tape writer through the frame stream into a
# session of the test process.
file(GLOB _msg_tests CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_messages*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_trades*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_quotes*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core/test_categories*.cpp)
foreach(_t ${_msg_tests})
  get_filename_component(_n ${_t} NAME_WE)
  if(TARGET core_${_n})
    target_link_libraries(core_${_n} PRIVATE qv_tapewriter)
    add_dependencies(core_${_n} qv)
    target_compile_definitions(core_${_n} PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
  endif()
endforeach()
