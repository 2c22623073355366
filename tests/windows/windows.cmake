# Windows trees: the test programs of the Windows layer (included from CMakeLists.txt).
#
# Each program is one CTest test (ARGS: its arguments); in the x64 tree CTest runs it under wine64 (the cross-compiling
# emulator), inside the fixture that makes the tree's private wine prefix fresh for the run and
# removes it at the end. The x86 tree only builds them.
function(qv_win_test name)
  cmake_parse_arguments(ARG "OWN_MAIN;NO_GTEST" "" "SOURCES;LIBS;ARGS" ${ARGN})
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
    add_test(NAME ${name} COMMAND ${name} ${ARG_ARGS})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 600)
  endif()
endfunction()

# A test program of the x64 DLL, run under wine on a synthetic session written by the Linux tree's
# tape writer (tests/windows/digest/with-host-tape.sh; skipped without that tree). MESSAGES and
# SYMBOLS: the session's size (the script's defaults without them); DEPENDS: further targets the
# program runs; OTHER_TAPE: another session of the same name beside it (QV_TEST_OTHER_TAPE).
function(qv_win_tape_test name)
  cmake_parse_arguments(ARG "GTEST_MAIN;RUN_SERIAL;OTHER_TAPE" "MESSAGES;SYMBOLS;TIMEOUT" "SOURCES;DEPENDS" ${ARGN})
  if(ARG_SYMBOLS AND NOT ARG_MESSAGES)
    message(FATAL_ERROR "qv_win_tape_test ${name}: SYMBOLS needs MESSAGES")
  endif()
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE gtest)
  if(ARG_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${QV_ROOT} ${QV_ROOT}/include ${QV_ROOT}/sdk)
  add_dependencies(${name} qv_win_dll ${ARG_DEPENDS})
  if(QV_WINDOWS_RUN_TESTS)
    add_test(NAME ${name}
      COMMAND bash ${QV_ROOT}/tests/windows/digest/with-host-tape.sh ${QV_HOST_BUILD_DIR} ${QV_WINE_RUN}
              ${QV_WINE_PREFIX} $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name} ${ARG_MESSAGES} ${ARG_SYMBOLS})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT ${ARG_TIMEOUT}
      SKIP_RETURN_CODE 77 RUN_SERIAL ${ARG_RUN_SERIAL})
    if(ARG_OTHER_TAPE)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT QV_OTHER_TAPE_SEED=6)
    endif()
  endif()
endfunction()

foreach(t ${_portable})
  get_filename_component(n ${t} NAME_WE)
  qv_win_test(windows_${n} SOURCES ${t} LIBS qv_win_portable)
endforeach()

# The guards (the Windows implementation of the handler frames), the slots and the heap routing.
qv_win_test(windows_test_guards OWN_MAIN SOURCES win32/test_guards.cpp LIBS qv_win_layer)
# The per-thread values of the core and the layer: their own per thread, freed when a thread ends.
qv_win_test(windows_test_thread_locals OWN_MAIN SOURCES win32/test_thread_locals.cpp LIBS qv_win_layer)
# The DLL: loaded by name through the loader class, its layer exports, and runs of the decoder
# core inside it.
qv_win_test(windows_test_decoder_dll SOURCES win32/test_decoder_dll.cpp)
add_dependencies(windows_test_decoder_dll qv_win_dll)
# A synthetic session decoded by the x64 DLL under wine gives exactly libqv.so's messages. The
# Linux side comes from a Linux build tree of the same source (QV_HOST_BUILD_DIR).
set(QV_HOST_BUILD_DIR ${QV_ROOT}/build CACHE PATH "Linux build tree whose libqv.so the DLL is compared with")
add_executable(qv_session_digest ${QV_ROOT}/tests/windows/digest/qv_session_digest.cpp)
target_include_directories(qv_session_digest PRIVATE ${QV_ROOT}/include ${QV_ROOT}/sdk)
add_dependencies(qv_session_digest qv_win_dll)
if(QV_WINDOWS_RUN_TESTS)
  add_test(NAME windows_session_matches_libqv
    COMMAND bash ${QV_ROOT}/tests/windows/digest/compare-session.sh ${QV_HOST_BUILD_DIR} ${QV_WINE_RUN}
            ${QV_WINE_PREFIX} $<TARGET_FILE:qv_session_digest> ${CMAKE_BINARY_DIR}/session-compare)
  set_tests_properties(windows_session_matches_libqv PROPERTIES FIXTURES_REQUIRED wine LABELS windows
    TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()
# Runs of the decoder core inside the x64 DLL on a tape the Linux tree's tape writer makes: the
# layer's exports during a run, faults and a stack overflow in the user's callback, eight runs at
# once.
qv_win_tape_test(windows_test_decoder_runs SOURCES win32/test_decoder_runs.cpp TIMEOUT 600)
# State files of the x64 DLL: a saved state resumed in a fresh process gives the rest of the
# uninterrupted run; damaged, foreign and older files are refused.
qv_win_tape_test(windows_test_state_resume SOURCES win32/test_state_resume.cpp MESSAGES 150000 TIMEOUT 600)
# Saves of the x64 DLL as an unlucky operator meets them: named as the running tape in every
# spelling, killed while they write (the earlier state stays whole), and damaged state files.
# Three thousand symbols make states of more than three 1 MiB save steps.
qv_win_tape_test(windows_test_state_saves SOURCES win32/test_state_saves.cpp MESSAGES 150000 SYMBOLS 3000
  TIMEOUT 900)
# A tape too wide for the x64 DLL's arena: the run ends with the heap's ERROR and -3, as libqv.so's.
qv_win_tape_test(windows_test_heap_exhausted GTEST_MAIN SOURCES win32/test_heap_exhausted.cpp MESSAGES 20000
  SYMBOLS 400000 TIMEOUT 600)
# Threads that ran the x64 DLL leave nothing behind: a small tape run on each of a few thousand
# short-lived threads, the process's heaps the same after the last as after the first hundred; a
# thread that loads, runs and unloads the DLL over and over keeping nothing of its runs.
qv_win_tape_test(windows_test_thread_memory GTEST_MAIN SOURCES win32/test_thread_memory.cpp MESSAGES 300 TIMEOUT 900)
# The DLLs' own per-load runtime (decoder/windows/win32/QvWinDllRuntime.cpp) through a small DLL
# built as they are that throws and catches C++ exceptions: loaded, used on several threads and
# freed 1,200 times, more than the process has thread-local slots (minutes under wine).
add_library(qv_test_throwing_dll SHARED win32/throwing_dll.cpp $<TARGET_OBJECTS:qv_win_dll_runtime>)
set_target_properties(qv_test_throwing_dll PROPERTIES OUTPUT_NAME throwing_dll PREFIX "" IMPORT_PREFIX "lib")
qv_win_dll_runtime_check(qv_test_throwing_dll)
qv_win_test(windows_test_dll_runtime SOURCES win32/test_dll_runtime.cpp)
add_dependencies(windows_test_dll_runtime qv_test_throwing_dll)
if(QV_WINDOWS_RUN_TESTS)
  set_tests_properties(windows_test_dll_runtime PROPERTIES TIMEOUT 1500)
endif()
# The library's allocation operators replace the program's own, so this one has no GoogleTest.
qv_win_test(windows_check_operators NO_GTEST
  SOURCES win32/check_operators.cpp ${QV_ROOT}/decoder/windows/win32/QvWinOperators.cpp
  LIBS qv_win_layer)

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
# configuration files, tapes and reference reports come from the Linux tree QV_HOST_BUILD_DIR
# (qv_tas, the tape writer, libqv.so); the tests are skipped when it is not built.
if(QV_WINDOWS_RUN_TESTS AND TARGET YarmicTimeAndSales)
  # A decoder DLL that plays live runs waiting for a feed, for the stop and shut-down cases.
  add_library(tas_fake_decoder SHARED ${QV_ROOT}/tests/timeandsales/wine/tas_fake_decoder.cpp
                                      ${QV_ROOT}/tests/timeandsales/wine/tas_fake_decoder.def)
  target_include_directories(tas_fake_decoder PRIVATE ${QV_ROOT}/include)
  set_target_properties(tas_fake_decoder PROPERTIES OUTPUT_NAME YarmicAPI64 PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tasfake ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tasfake)
  # Closes the program's window once its report has grown to a given size.
  add_executable(tas_poke ${QV_ROOT}/tests/timeandsales/wine/tas_poke.cpp)
  set(_tas_args --exe $<TARGET_FILE:YarmicTimeAndSales> --dll $<TARGET_FILE:qv_win_dll>
                --fake-dll $<TARGET_FILE:tas_fake_decoder> --poke $<TARGET_FILE:tas_poke> --wine-run ${QV_WINE_RUN} --host-tree ${QV_HOST_BUILD_DIR})
  foreach(_set program reports states refusals unattended disk)
    add_test(NAME tas_wine_${_set} COMMAND bash ${QV_ROOT}/tests/timeandsales/wine/tas-wine-test.sh ${_tas_args}
             --prefix ${CMAKE_BINARY_DIR}/wine/tas-${_set} --set ${_set})
    set_tests_properties(tas_wine_${_set} PROPERTIES LABELS windows TIMEOUT 900 SKIP_RETURN_CODE 77)
  endforeach()
endif()

# Live runs of the x64 DLL on the shared tape cache the Windows test feed writes (a second wine
# process) from a tape the Linux tree's tape writer makes: each live run gives the file run's
# messages. Alone, like the cache client's test: two wine processes per case.
qv_win_tape_test(windows_test_live_dll GTEST_MAIN RUN_SERIAL SOURCES win32/test_live_dll.cpp DEPENDS qv_feedsim_win
  MESSAGES 300000 TIMEOUT 1500)
# Live runs of the x64 DLL when the feed's files or the feed go wrong (a second wine process writes
# the cache): a disk file cut or damaged behind the ring, a feed restarted into another folder or
# with another tape of the same name, a stalled writer, a live state resumed while its feed serves
# another tape. Compared with the file run of the tape; alone, like the other live tests.
qv_win_tape_test(windows_test_live_faults GTEST_MAIN RUN_SERIAL OTHER_TAPE SOURCES win32/test_live_faults.cpp
  DEPENDS qv_feedsim_win MESSAGES 300000 TIMEOUT 1500)
# The shared tape cache client and the live loop's reading part against the Windows test feed in
# a second process.
qv_win_test(windows_test_live_cache SOURCES win32/test_live_cache.cpp LIBS qv_win_live)
add_dependencies(windows_test_live_cache qv_feedsim_win)
# The live-cache test runs a feed in a second wine process and times its waits: alone, so a
# loaded machine does not starve either process.
if(TEST windows_test_live_cache)
  set_tests_properties(windows_test_live_cache PROPERTIES RUN_SERIAL TRUE)
endif()

# Drives: the tape and library listings, the drive search of a resumed run and the Windows file
# loop, in a wine prefix of the test's own whose drives are fixture folders only
# (win32/drives-test.sh). A library named like a decoder that is none is one of the fixtures.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND TARGET qv_options_dll)
  add_executable(windows_test_drives win32/test_drives.cpp)
  target_link_libraries(windows_test_drives PRIVATE gtest)
  target_include_directories(windows_test_drives PRIVATE ${QV_ROOT} ${QV_ROOT}/include ${QV_ROOT}/sdk)
  add_library(qv_test_not_decoder SHARED win32/fixture_not_decoder.cpp)
  set_target_properties(qv_test_not_decoder PROPERTIES OUTPUT_NAME YarmicAPI64_Fake PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
  add_dependencies(windows_test_drives qv_win_dll qv_options_dll qv_test_not_decoder qv_feedsim_win)
  if(QV_WINDOWS_RUN_TESTS)
    add_test(NAME windows_test_drives
      COMMAND bash ${QV_ROOT}/tests/windows/win32/drives-test.sh ${QV_HOST_BUILD_DIR} ${QV_WINE_RUN}
              ${CMAKE_BINARY_DIR}/drives $<TARGET_FILE:windows_test_drives> $<TARGET_FILE:qv_win_dll>
              $<TARGET_FILE:qv_test_not_decoder> $<TARGET_FILE:qv_options_dll> $<TARGET_FILE:qv_feedsim_win>)
    set_tests_properties(windows_test_drives PROPERTIES LABELS windows TIMEOUT 900 SKIP_RETURN_CODE 77)
  endif()
endif()
