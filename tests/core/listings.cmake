# Listing tests: probe libraries with only some of the version exports, and the real libqv.so to
# copy into temporary library folders (path in QV_LIBQV_PATH).
add_library(qv_probe_apiversion SHARED ${CMAKE_CURRENT_SOURCE_DIR}/core/listings_probe_apiversion.c)
add_library(qv_probe_getversion2 SHARED ${CMAKE_CURRENT_SOURCE_DIR}/core/listings_probe_getversion2.c)
foreach(_p qv_probe_apiversion qv_probe_getversion2)
  set_target_properties(${_p} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probes)
endforeach()
file(GLOB _lst_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/test_listings*.cpp)
foreach(_t ${_lst_tests})
  get_filename_component(_n ${_t} NAME_WE)
  if(TARGET core_${_n})
    add_dependencies(core_${_n} qv qv_probe_apiversion qv_probe_getversion2)
    target_compile_definitions(core_${_n} PRIVATE QV_LIBQV_PATH="$<TARGET_FILE:qv>"
      QV_PROBE_APIVERSION="$<TARGET_FILE:qv_probe_apiversion>"
      QV_PROBE_GETVERSION2="$<TARGET_FILE:qv_probe_getversion2>")
  endif()
endforeach()
foreach(_t ${_lst_tests})
  get_filename_component(_n ${_t} NAME_WE)
  if(TARGET core_${_n} AND _n MATCHES "_run$")
    target_link_libraries(core_${_n} PRIVATE qv_tapewriter)
  endif()
endforeach()
