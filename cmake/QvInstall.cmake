# What `cmake --install` puts under the prefix: libqv.so with its version and soname, the public
# headers and the loader class header (include/qv), the example client, the Java library, a CMake
# package (find_package(qv): qv::qv, qv::sdk) and a pkg-config file (qv.pc). The Python module
# installs itself (bindings/python).
include(CMakePackageConfigHelpers)

install(TARGETS qv EXPORT qvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(FILES ${QV_ROOT}/include/YarmicAPI.h ${QV_ROOT}/include/YarmicConstants.inc
  ${QV_ROOT}/sdk/YarmicAPI_Wrapper.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qv)

# The loader class as an installed interface target (header only, needs the dynamic loader).
add_library(qv_sdk_installed INTERFACE)
set_target_properties(qv_sdk_installed PROPERTIES EXPORT_NAME sdk)
target_include_directories(qv_sdk_installed INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qv>)
target_link_libraries(qv_sdk_installed INTERFACE ${CMAKE_DL_LIBS})
install(TARGETS qv_sdk_installed EXPORT qvTargets)

if(TARGET qv_replay)
  install(TARGETS qv_replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET YarmicJava)
  install(TARGETS YarmicJava LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT qvTargets NAMESPACE qv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv)
configure_package_config_file(${QV_ROOT}/cmake/install/qvConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/qvConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/qvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/qvConfig.cmake ${CMAKE_BINARY_DIR}/install/qvConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv)
# The pkg-config file finds its prefix from its own folder, so the tree can be installed anywhere.
file(RELATIVE_PATH QV_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${QV_ROOT}/cmake/install/qv.pc.in ${CMAKE_BINARY_DIR}/install/qv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/qv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
