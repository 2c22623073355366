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

# YarmicTimeAndSales.exe under wine with a virtual X display (tests/timeandsales/wine). Its
# configuration files, tapes and reference reports come from the Linux tree named by QV_HOST_TREE
# (qv_tas, the tape writer, libqv.so). The report comparisons need a DLL that decodes tapes: they
# are left out while the DLL still carries the stand-in core.
set(QV_HOST_TREE "" CACHE PATH "Linux build tree for the time-and-sales wine tests")
if(QV_WINDOWS_RUN_TESTS AND TARGET YarmicTimeAndSales)
  # A decoder DLL that plays live runs waiting for a feed, for the stop and shut-down cases.
  add_library(tas_fake_decoder SHARED ${QV_ROOT}/tests/timeandsales/wine/tas_fake_decoder.cpp
                                      ${QV_ROOT}/tests/timeandsales/wine/tas_fake_decoder.def)
  target_include_directories(tas_fake_decoder PRIVATE ${QV_ROOT}/include)
  set_target_properties(tas_fake_decoder PROPERTIES OUTPUT_NAME YarmicAPI64 PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tasfake ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tasfake)
  if(QV_HOST_TREE)
    get_target_property(_dll_sources qv_win_dll SOURCES)
    if(_dll_sources MATCHES "Pending")
      set(_decoder standin)
    else()
      set(_decoder real)
    endif()
    set(_tas_args --exe $<TARGET_FILE:YarmicTimeAndSales> --dll $<TARGET_FILE:qv_win_dll>
                  --fake-dll $<TARGET_FILE:tas_fake_decoder> --wine-run ${QV_WINE_RUN}
                  --host-tree ${QV_HOST_TREE} --decoder ${_decoder})
    add_test(NAME tas_wine_program COMMAND bash ${QV_ROOT}/tests/timeandsales/wine/tas-wine-test.sh ${_tas_args}
             --prefix ${CMAKE_BINARY_DIR}/wine/tas-program --set program)
    set_tests_properties(tas_wine_program PROPERTIES LABELS windows TIMEOUT 900)
    if(_decoder STREQUAL "real")
      add_test(NAME tas_wine_reports COMMAND bash ${QV_ROOT}/tests/timeandsales/wine/tas-wine-test.sh ${_tas_args}
               --prefix ${CMAKE_BINARY_DIR}/wine/tas-reports --set reports)
      set_tests_properties(tas_wine_reports PROPERTIES LABELS windows TIMEOUT 900)
    else()
      message(STATUS "Time-and-sales report tests under wine wait for the decoder core in the DLL")
    endif()
  else()
    message(STATUS "Time-and-sales wine tests need QV_HOST_TREE (a Linux build tree)")
  endif()
endif()
