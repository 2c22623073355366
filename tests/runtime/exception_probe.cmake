# The exception probe: a shared library linked with libqv.so's recipe whose load and unload hooks
# make and free handler records; test_exception_dlopen loads it with dlopen.
add_library(qv_exception_probe SHARED ${CMAKE_CURRENT_SOURCE_DIR}/runtime/exception_probe/QvExceptionProbe.cpp)
target_link_libraries(qv_exception_probe PRIVATE qv_platform qv_runtime Threads::Threads)
target_include_directories(qv_exception_probe PRIVATE ${QV_ROOT})
set_target_properties(qv_exception_probe PROPERTIES
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/runtime/exception_probe/probe.map)
target_link_options(qv_exception_probe PRIVATE -static-libstdc++ -static-libgcc -Wl,-Bsymbolic
  -Wl,--exclude-libs,ALL
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/runtime/exception_probe/probe.map)
if(NOT QV_SANITIZE AND NOT QV_FUZZ)
  target_link_options(qv_exception_probe PRIVATE -Wl,--no-undefined)
endif()
if(TARGET runtime_test_exception_dlopen)
  add_dependencies(runtime_test_exception_dlopen qv_exception_probe)
  target_compile_definitions(runtime_test_exception_dlopen PRIVATE
    QV_EXCEPTION_PROBE="$<TARGET_FILE:qv_exception_probe>")
endif()
