# Windows trees: the test programs of the Windows layer (included from CMakeLists.txt).
#
# Each program is one CTest test; in the x64 tree CTest runs it under wine64 (the cross-compiling
# emulator), inside the fixture that makes the tree's private wine prefix fresh for the run and
# removes it at the end. The x86 tree only builds them.
function(qv_win_test name)
  cmake_parse_arguments(ARG "OWN_MAIN;NO_GTEST" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(NOT ARG_NO_GTEST)
    target_link_libraries(${name} PRIVATE gtest)
    if(NOT ARG_OWN_MAIN)
      target_link_libraries(${name} PRIVATE gtest_main)
    endif()
  endif()
  target_include_directories(${name} PRIVATE ${QV_ROOT} ${QV_ROOT}/include ${QV_ROOT}/sdk)
  if(QV_WINDOWS_RUN_TESTS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 600)
  endif()
endfunction()

foreach(t ${_portable})
  get_filename_component(n ${t} NAME_WE)
  qv_win_test(windows_${n} SOURCES ${t} LIBS qv_win_portable)
endforeach()

qv_win_test(windows_test_guards OWN_MAIN SOURCES win32/test_guards.cpp LIBS qv_win_layer qv_win_core_pending)
# The layer's own exports over a scripted core (the test provides QvWinCoreLink.h's functions).
qv_win_test(windows_test_layer_exports OWN_MAIN
  SOURCES win32/test_layer_exports.cpp ${QV_ROOT}/decoder/windows/win32/QvWinExports.cpp
  LIBS qv_win_layer)
qv_win_test(windows_test_decoder_dll SOURCES win32/test_decoder_dll.cpp)
add_dependencies(windows_test_decoder_dll qv_win_dll)
# The library's allocation operators replace the program's own, so this one has no GoogleTest.
qv_win_test(windows_check_operators NO_GTEST
  SOURCES win32/check_operators.cpp ${QV_ROOT}/decoder/windows/win32/QvWinOperators.cpp
  LIBS qv_win_layer qv_win_core_pending)

# The DLL's export table: names, ordinals, nothing else (run on the host with objdump).
add_test(NAME windows_dll_exports
  COMMAND bash ${QV_ROOT}/tools/check-win-exports.sh $<TARGET_FILE:qv_win_dll>)
set_tests_properties(windows_dll_exports PROPERTIES LABELS windows)

if(QV_WINDOWS_RUN_TESTS)
  add_test(NAME wine_prefix_setup COMMAND ${QV_WINE_RUN} --prefix ${QV_WINE_PREFIX} --init)
  add_test(NAME wine_prefix_cleanup COMMAND ${QV_WINE_RUN} --prefix ${QV_WINE_PREFIX} --shutdown)
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 300)
endif()

# The shared tape cache client against the Windows test feed in a second process.
qv_win_test(windows_test_live_cache SOURCES win32/test_live_cache.cpp LIBS qv_win_cache)
add_dependencies(windows_test_live_cache qv_feedsim_win)
