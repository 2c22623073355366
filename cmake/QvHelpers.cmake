# Small helpers shared by the build files.

# qv_add_gtest(<name> SOURCES ... [LIBS ...]) : one GoogleTest executable, registered with CTest.
function(qv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  target_include_directories(${name} PRIVATE ${QV_ROOT} ${QV_ROOT}/include ${QV_ROOT}/tests)
  # Tests may look inside the library pieces: give them default visibility.
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

find_package(Threads REQUIRED)
include(GoogleTest OPTIONAL)

# qv_glob_library(<name> <dir> [EXCLUDE file...]) : a static, position independent library
# made of every *.cpp / *.c directly in <dir>; an INTERFACE library when there are none yet.
function(qv_glob_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    # Internal headers are named from the repository root ("decoder/..."): that path is private
    # to the decoder's own libraries; only include/ is public.
    target_include_directories(${name} PUBLIC ${QV_ROOT}/include PRIVATE ${QV_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${QV_ROOT} ${QV_ROOT}/include)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# Every test file tests/<area>/test_*.cpp becomes its own GoogleTest executable linked
# against the given libraries; <area>/*.cmake files add special targets (probe libraries, hosts).
function(qv_glob_tests area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/test_*.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    qv_add_gtest(${area}_${n} SOURCES ${t} LIBS ${ARG_LIBS})
  endforeach()
endfunction()

# qv_tests_with_libqv(<area> <pattern>...) : every <area> test whose file matches one of the
# patterns (relative to tests/<area>/) links the test-tape writer, is built after the real
# libqv.so and learns that library's path in QV_LIBQV_PATH.
function(qv_tests_with_libqv area)
  set(files "")
  foreach(p ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/${p})
    list(APPEND files ${found})
  endforeach()
  foreach(t ${files})
    get_filename_component(n ${t} NAME_WE)
    if(TARGET ${area}_${n})
      target_link_libraries(${area}_${n} PRIVATE qv_tapewriter)
      add_dependencies(${area}_${n} qv)
      target_compile_definitions(${area}_${n} PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>")
    endif()
  endforeach()
endfunction()
