include(CMakePackageConfigHelpers)

install(TARGETS nebrix EXPORT NebrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/nebrix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT NebrixTargets NAMESPACE Nebrix::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nebrix)

configure_package_config_file(cmake/NebrixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/NebrixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nebrix)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/NebrixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NebrixConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/NebrixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Nebrix)

# Relative to the .pc file, so the installed tree can be moved (or installed with --prefix).
file(RELATIVE_PATH NEBRIX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/nebrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nebrix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nebrix.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
