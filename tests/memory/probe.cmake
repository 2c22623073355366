# Probe library for the allocation-operator tests: built with the decoder library's own link recipe
# (standard library linked statically, -Bsymbolic, a version script exporting only the probe
# functions, the replaced operators and the heap linked in), then loaded with dlopen by
# memory_test_heap_probe.
add_library(qvheap_probe SHARED ${CMAKE_CURRENT_SOURCE_DIR}/memory/probe/heap_probe.cpp)
target_link_libraries(qvheap_probe PRIVATE qv_memory_operators qv_memory qv_runtime qv_shared Threads::Threads)
target_include_directories(qvheap_probe PRIVATE ${QV_ROOT} ${QV_ROOT}/include)
set_target_properties(qvheap_probe PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/memory/probe/heap_probe.map)
target_link_options(qvheap_probe PRIVATE -static-libstdc++ -static-libgcc -Wl,-Bsymbolic -Wl,--exclude-libs,ALL
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/memory/probe/heap_probe.map)
if(TARGET memory_test_heap_probe)
  add_dependencies(memory_test_heap_probe qvheap_probe)
  target_compile_definitions(memory_test_heap_probe PRIVATE QVHEAP_PROBE_PATH="$<TARGET_FILE:qvheap_probe>")
endif()

# The decoder library exports no allocation operator (the macOS configuration does: macos.exports).
if(TARGET qv AND NOT QV_MACOS_CONFIG)
  add_test(NAME memory_libqv_exports_no_operators
    COMMAND sh -c "test \"$(nm -D --defined-only \"$1\" | grep -c -E '_Znwm|_Znam|_ZdlPv|_ZdaPv')\" = 0" sh $<TARGET_FILE:qv>)
endif()
