# The option library inside real libqv.so runs: the test learns libqv.so's path in QV_LIBQV_PATH
# and builds its tapes with the test-tape writer.
qv_tests_with_libqv(options test_options_libqv.cpp)

# The core is platform-free: it compiles with the Windows cross compilers (64 and 32 bits), and
# the published records keep the sizes of both builds.
foreach(_cc x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix)
  find_program(_qv_opt_${_cc} ${_cc})
  if(_qv_opt_${_cc})
    add_test(NAME options_core_compiles_${_cc}
      COMMAND ${CMAKE_COMMAND} -DCXX=${_qv_opt_${_cc}} -DROOT=${QV_ROOT}
        -P ${QV_ROOT}/cmake/QvOptionsCompileCheck.cmake)
  endif()
endforeach()
add_executable(options_record_sizes ${CMAKE_CURRENT_SOURCE_DIR}/options/record_sizes.cpp)
target_link_libraries(options_record_sizes PRIVATE qv_options_core)
add_test(NAME options_record_sizes COMMAND options_record_sizes)
