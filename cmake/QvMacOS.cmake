# The macOS configuration of the decoder library (decoder/macos behind the platform seam).
#
# On a Mac (APPLE): libQvDecoderDLL.dylib, one universal file for x86-64 and arm64, install name
# /usr/local/lib/libQvDecoderDLL.dylib, exporting the sYarmic functions and the replaced global
# allocation operators (decoder/core/api/libQvDecoderDLL.exports). This branch is written but NOT
# VERIFIED: there is no macOS SDK on the build machines, and a first real build may still fail on
# SDK details (see the README).
#
# On Linux with QV_MACOS_STANDIN: the same sources compiled against tools/macos-standin, the
# stand-in for the macOS system calls that Linux lacks. Every target of the tree sees the
# stand-in's headers (macOS signal numbers and sizes, Mach calls, quality-of-service classes, the
# one-argument thread name) and QV_MACOS_STANDIN; the decoder library's own sources are also
# compiled with QvMacStandin.h forced in (macOS behaviours of shared memory, pages and madvise,
# and the poison list of Linux-only names). The library keeps its Linux file name (libqv.so) so
# the tests find it; its export list is the macOS one.
if(APPLE)
  set(CMAKE_OSX_ARCHITECTURES "x86_64;arm64" CACHE STRING "The universal build's slices" FORCE)
else()
  add_compile_definitions(QV_MACOS_STANDIN=1)
  include_directories(BEFORE SYSTEM ${QV_ROOT}/tools/macos-standin/include)
  add_subdirectory(${QV_ROOT}/tools/macos-standin ${CMAKE_BINARY_DIR}/tools/macos-standin)
endif()

# The decoder library's own pieces get the stand-in's forced header (called once they exist).
function(qv_macos_library_sources)
  if(APPLE)
    return()
  endif()
  foreach(t qv_runtime qv_platform qv_platform_services qv_memory qv_memory_operators qv_shared qv_core_tape
      qv_core_channel qv_core_symbols qv_core_messages qv_core_state qv_core_run qv_core_api qv)
    if(TARGET ${t})
      get_target_property(_type ${t} TYPE)
      if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(${t} PRIVATE -include ${QV_MACOS_STANDIN_FORCED})
      endif()
    endif()
  endforeach()
endfunction()

# libQvDecoderDLL.dylib on a Mac (NOT VERIFIED here): every static piece loaded whole, only the
# listed names exported, the universal slices from CMAKE_OSX_ARCHITECTURES.
function(qv_macos_dylib target exports)
  set(_force "")
  foreach(p ${ARGN})
    get_target_property(_t ${p} TYPE)
    if(_t STREQUAL "STATIC_LIBRARY")
      list(APPEND _force "SHELL:-Wl,-force_load,$<TARGET_FILE:${p}>")
      add_dependencies(${target} ${p})
    endif()
  endforeach()
  target_link_options(${target} PRIVATE ${_force} "SHELL:-Wl,-exported_symbols_list,${exports}"
    "SHELL:-Wl,-install_name,/usr/local/lib/libQvDecoderDLL.dylib")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME QvDecoderDLL LINK_DEPENDS ${exports})
endfunction()
