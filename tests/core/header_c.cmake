# The public header compiled as strict C (C11 with checks that run, C99 compile only) and the
# C++ header test compiled pedantic, warnings as errors.
add_library(core_header_c99 OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/core/header_c99.c)
set_target_properties(core_header_c99 PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(core_header_c99 PRIVATE ${QV_ROOT}/include)
target_compile_options(core_header_c99 PRIVATE -Wall -Wextra -Werror -pedantic)

add_executable(core_header_c ${CMAKE_CURRENT_SOURCE_DIR}/core/header_c.c $<TARGET_OBJECTS:core_header_c99>)
set_target_properties(core_header_c PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(core_header_c PRIVATE ${QV_ROOT}/include)
target_compile_options(core_header_c PRIVATE -Wall -Wextra -Werror -pedantic)
add_test(NAME core_header_c COMMAND core_header_c)

set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/core/test_header.cpp PROPERTIES
  COMPILE_OPTIONS "-Wpedantic;-Werror")
