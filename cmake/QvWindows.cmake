# The Windows trees (build-win64, build-win32), configured from the root CMakeLists.txt with
# cmake/toolchain-mingw-x86_64.cmake or cmake/toolchain-mingw-i686.cmake. They build only the
# Windows targets: the Windows layer, the decoder DLL, the option library's DLL and the Windows
# test programs.
#
# The x64 tree runs its test programs under wine64 through CMake's cross-compiling emulator:
# tools/wine-run.sh with a private prefix inside the tree (build-win64/wine/prefix). CTest makes
# the prefix fresh at the start of every run (fixture wine_prefix_setup) and removes it at the
# end. 32-bit programs cannot run on these machines: the x86 tree is built and linked, and its
# DLL's export table is checked, but nothing of it is run.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  message(FATAL_ERROR "QV_WINDOWS needs a mingw-w64 toolchain file (cmake/toolchain-mingw-*.cmake)")
endif()

# Programs and DLLs side by side, so that the test programs find the DLL next to themselves.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QV_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine/prefix)
  set(QV_WINE_RUN ${QV_ROOT}/tools/wine-run.sh)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE_RUN};--prefix;${QV_WINE_PREFIX})
  set(QV_WINDOWS_RUN_TESTS ON)
else()
  set(QV_WINDOWS_RUN_TESTS OFF)
endif()

# GoogleTest from Debian's sources (package googletest), compiled with this toolchain.
set(QV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows trees")
if(QV_TESTS)
  if(NOT EXISTS ${QV_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${QV_GTEST_SOURCE} (package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Third-party code: its own warnings are not ours to fix.
  foreach(t gtest gtest_main)
    target_compile_options(${t} PRIVATE -w)
  endforeach()
endif()

# The decoder core, compiled by the Windows toolchain from the same folders as the Linux tree
# (whatever files they hold): the runtime, the heap and its codec, and the decoder's stages. The
# Windows decoder DLL links them with its own implementation of the platform seam
# (decoder/windows). Left out are the parts each platform has its own of: the allocation
# operators and the run memory of the QvNew heap, the link to the shared tape cache's reader, the
# run driver, the live loop and the saved states (with their resumed runs), and the exports and
# listings in libqv.so's form. The QvNew heap and its image are 64-bit formats: the 32-bit tree
# takes only the block codec from decoder/memory (that build allocates from its arena).
set(_portable runtime memory core/tape core/channel core/symbols core/messages core/run core/api)
set(_not_portable_memory QvNewOperators.cpp QvRunMemory.cpp)
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  list(APPEND _not_portable_memory "QvNew[A-Za-z]*\\.cpp")
endif()
set(_not_portable_core_channel QvCacheLink.cpp)
set(_not_portable_core_run QvLiveLoop.cpp QvResumeRun.cpp QvRunDriver.cpp)
set(_not_portable_core_api QvExportsLibqv.cpp QvListings.cpp QvLibraryHooks.cpp libqv_link.cpp)
# QV_WIN_CORE_STAGES: the core's stages (the DLL links them whole); QV_WIN_CORE_LIBS: the
# libraries below them, highest first.
set(_portable_libs "")
set(QV_WIN_CORE_STAGES "")
set(QV_WIN_CORE_LIBS "")
foreach(folder ${_portable})
  string(REPLACE "/" "_" key "${folder}")
  set(lib qv_portable_${key})
  qv_glob_library(${lib} ${QV_ROOT}/decoder/${folder} EXCLUDE ${_not_portable_${key}})
  list(APPEND _portable_libs ${lib})
  if(folder MATCHES "^core/")
    list(APPEND QV_WIN_CORE_STAGES ${lib})
  else()
    list(PREPEND QV_WIN_CORE_LIBS ${lib})
  endif()
endforeach()
add_custom_target(qv_portable ALL DEPENDS ${_portable_libs})
# The time-and-sales core and program (the program is 64-bit only; windres for its dialog).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  enable_language(RC)
  add_subdirectory(sdk)
  add_subdirectory(timeandsales/core)
  add_subdirectory(timeandsales/win)
endif()

add_subdirectory(decoder/windows)
# The option library's DLL (options/windows) on its portable core.
add_subdirectory(options)
# The Windows test feed (a shared tape cache writer).
add_subdirectory(tools/feedsim/win)
if(QV_TESTS)
  add_subdirectory(tests/windows)
  add_subdirectory(tests/options/windows)
endif()
